// The settings that take one of a few words, and which words a tunnel gives them that mean nothing.
#pragma once

#include <string>
#include <vector>

#include "config/model.hpp"

namespace ferri {

// A value of an enumerated setting that is none of its words (empty means the default and is fine).
struct EnumProblem {
    std::string side;      // "listen" or "connect"
    std::string key;       // "client-auth", "client-verify", "server-verify"
    std::string value;     // as configured
    std::string accepted;  // "no, request, any, optional, required"
    std::string effect;    // what the tunnel does with it instead
};

// Values are compared trimmed and in small letters, as credential loading leaves them.
std::vector<EnumProblem> InvalidEnumValues(const Tunnel& t);

// Warns once per problem, at tunnel start: "Tunnel %s: ..." naming the key and its accepted words.
void warnInvalidEnumValues(const Tunnel& t, bool mono);

}  // namespace ferri
