// The settings that take one of a few words, and which words a tunnel gives them that mean nothing.
#include "config/enums.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "console/status.hpp"

namespace ferri {

namespace {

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

void check(std::vector<EnumProblem>& out, std::string_view side, const EnumKey& k, const std::string& value) {
    const std::string v = normalised(value);
    if (v.empty() || std::find(k.words.begin(), k.words.end(), v) != k.words.end()) return;
    out.push_back(
        EnumProblem{std::string(side), std::string(k.key), value, std::string(k.accepted), std::string(k.effect)});
}

}  // namespace

std::vector<EnumProblem> InvalidEnumValues(const Tunnel& t) {
    std::vector<EnumProblem> out;
    check(out, "listen", kClientAuth, t.Listen.ClientAuth);
    check(out, "listen", kClientVerify, t.Listen.ClientVerify);
    check(out, "connect", kServerVerify, t.Connect.ServerVerify);
    return out;
}

void warnInvalidEnumValues(const Tunnel& t, bool mono) {
    for (const auto& p : InvalidEnumValues(t)) {
        OutputError(false, kWarn, mono, "Tunnel %s: \"%s\" on the %s side is \"%s\", which is none of %s; %s.", Name(t),
                    p.key, p.side, p.value, p.accepted, p.effect);
    }
}

}  // namespace ferri
