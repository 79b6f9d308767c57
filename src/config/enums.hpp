// The settings that take one of a few words, and which words a tunnel gives them that mean nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "sys/error.hpp"

namespace ferri {

// A value of an enumerated setting that is none of its words (empty means the default and is fine).
struct EnumProblem {
    std::string side;           // "listen" or "connect"
    std::string key;            // "client-auth", "client-verify", "server-verify"
    std::string value;          // as configured
    std::string accepted;       // "no, request, any, optional, required"
    std::string effect;         // what the tunnel does with it instead
    bool plainlyMeant = false;  // a slip of an accepted word: refused at a start, not run as the default
};

// Whether value, trimmed and lower-cased, was plainly meant as one of words: a prefix of one at
// least 3 letters long ("req"), or within two edits of one ("requierd", "crt"); never one of the
// words that mean no check ("", "no", "none", "off", "false", "disabled", "skip") unless words
// accept it.
bool PlainlyMeant(std::string_view value, const std::vector<std::string_view>& words);

// Values are compared trimmed and in small letters, as credential loading leaves them.
std::vector<EnumProblem> InvalidEnumValues(const Tunnel& t);

// Warns once per problem that was not plainly meant as an accepted word, at tunnel start:
// "Tunnel %s: ..." naming the key and its accepted words.
void warnInvalidEnumValues(const Tunnel& t, bool mono);

// The error a start refuses a tunnel with when a value was plainly meant as an accepted word
// (running without the check it names would be the unsafe reading); side is then "listen" or
// "connect".
std::optional<Error> NearMissError(const Tunnel& t, std::string* side = nullptr);

// At a start, before anything is loaded: ends the process (exit 2) with "Tunnel %s listen settings
// is invalid." (or connect) at the first such value.
void refuseNearMissValues(const Config& cfg, bool mono);

}  // namespace ferri
