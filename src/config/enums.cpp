// The settings that take one of a few words, and which words a tunnel gives them that mean nothing.
#include "config/enums.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/spelling.hpp"
#include "console/status.hpp"

namespace ferri {

namespace {

// Checks a tunnel's word-valued settings, trimmed and in small letters, against tables of accepted
// words. InvalidEnumValues runs the three tables over a tunnel and marks a problem as plainly
// meant when the value looks like a slip of an accepted word. The start-up functions split that
// list by the mark: refuseNearMissValues ends the start over a slip, while warnInvalidEnumValues
// reports the rest and lets the tunnel run with the stated effect.
struct EnumKey {
    std::string_view key;
    std::array<std::string_view, 5> words;  // unused slots empty
    std::string_view accepted;
    std::string_view effect;
};

constexpr EnumKey kClientAuth{"client-auth",
                              {"no", "request", "any", "optional", "required"},
                              "no, request, any, optional, required",
                              "no client certificate is asked for"};
constexpr EnumKey kClientVerify{"client-verify", {"cert"}, "cert", "client certificates are not pinned"};
constexpr EnumKey kServerVerify{
    "server-verify", {"skip", "cert"}, "skip, cert", "the backend's certificate is verified as usual"};

std::string normalised(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    std::string out(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Drops the unused slots before the near-miss test: an empty word is within two edits of a short
// value such as "x", which would then count as a slip.
std::vector<std::string_view> wordsOf(const EnumKey& k) {
    std::vector<std::string_view> out;
    for (auto w : k.words) {
        if (!w.empty()) out.push_back(w);
    }
    return out;
}

void check(std::vector<EnumProblem>& out, std::string_view side, const EnumKey& k, const std::string& value) {
    const std::string v = normalised(value);
    if (v.empty() || std::find(k.words.begin(), k.words.end(), v) != k.words.end()) return;
    // The value goes out as configured, untrimmed, so that messages show what the user wrote; only
    // the comparisons use v.
    out.push_back(EnumProblem{std::string(side), std::string(k.key), value, std::string(k.accepted),
                              std::string(k.effect), PlainlyMeant(v, wordsOf(k))});
}

}  // namespace

bool PlainlyMeant(std::string_view value, const std::vector<std::string_view>& words) {
    const std::string v = normalised(value);
    if (std::find(words.begin(), words.end(), v) != words.end()) return false;
    // Tested before the distances: "none" for client-auth is two edits from "no" and would
    // otherwise be refused, though it asks for no check.
    static constexpr std::string_view kNoCheck[] = {"", "no", "none", "off", "false", "disabled", "skip"};
    if (std::find(std::begin(kNoCheck), std::end(kNoCheck), v) != std::end(kNoCheck)) return false;
    for (auto w : words) {
        // The length guard keeps one or two letters from matching by prefix; "opt" has three and
        // so counts as "optional".
        if (v.size() >= 3 && w.starts_with(v)) return true;
        if (EditDistance(v, w, 2) <= 2) return true;
    }
    return false;
}

std::vector<EnumProblem> InvalidEnumValues(const Tunnel& t) {
    std::vector<EnumProblem> out;
    check(out, "listen", kClientAuth, t.Listen.ClientAuth);
    check(out, "listen", kClientVerify, t.Listen.ClientVerify);
    check(out, "connect", kServerVerify, t.Connect.ServerVerify);
    return out;
}

void warnInvalidEnumValues(const Tunnel& t, bool mono) {
    for (const auto& p : InvalidEnumValues(t)) {
        if (p.plainlyMeant) continue;
        OutputError(false, kWarn, mono, "Tunnel %s: \"%s\" on the %s side is \"%s\", which is none of %s; %s.", Name(t),
                    p.key, p.side, p.value, p.accepted, p.effect);
    }
}

}  // namespace ferri

namespace ferri {

std::optional<Error> NearMissError(const Tunnel& t, std::string* side) {
    for (const auto& p : InvalidEnumValues(t)) {
        // The other problems are left to warnInvalidEnumValues, so a problem is either refused or
        // warned about, not both.
        if (!p.plainlyMeant) continue;
        if (side != nullptr) *side = p.side;
        return Error{"\"" + p.key + "\" is \"" + p.value + "\", which looks like one of " + p.accepted +
                     " but is none of them; as it stands, " + p.effect};
    }
    return std::nullopt;
}

void refuseNearMissValues(const Config& cfg, bool mono) {
    for (const Tunnel& t : cfg.Tunnels) {
        std::string side;
        if (auto err = NearMissError(t, &side)) {
            CheckError(
                err, true, kExitConfig, mono,
                side == "listen" ? "Tunnel %s listen settings is invalid." : "Tunnel %s connect settings is invalid.",
                Name(t));
        }
    }
}

}  // namespace ferri
