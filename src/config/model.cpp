// Tunnel label and endpoint text.
#include "config/model.hpp"

#include <fmt/format.h>

#include <charconv>

namespace ferri {

namespace {
// Turns tunnel records into the short texts that messages carry, and parses or checks short texts
// from the configuration. Both halves of a tunnel label go through labelSide, and LogLabel falls
// back to Name, so the "unix:" form looks the same wherever the label appears. The two checkers
// stop at the first fault. Nothing here keeps state, so calls may come in any order.
std::string labelSide(const std::string& addr, int32_t port) {
    if (addr.starts_with("unix:")) return addr;
    return fmt::format("{}:{}", addr, port);
}
}  // namespace

std::string Name(const Tunnel& t) {
    return fmt::format("<{} -> {}>", labelSide(t.Listen.Addr, t.Listen.Port),
                       labelSide(t.Connect.Addr, t.Connect.Port));
}

// Only an absent name falls back to the label; one that is present but empty is returned as it is.
std::string LogLabel(const Tunnel& t) { return t.TunnelName ? *t.TunnelName : Name(t); }

std::optional<std::string> TunnelNameProblem(std::string_view text) {
    if (text.empty()) return "a tunnel name must not be empty";
    if (text.size() > kMaxTunnelName) return fmt::format("a tunnel name has at most {} characters", kMaxTunnelName);
    // Every byte before the first bad one is ASCII, so the byte index plus one is also the
    // character's place: "ab c" reports character 3.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) {
            return fmt::format(
                "character {} of the tunnel name is not allowed; a name has letters, digits, \"-\", \"_\" and \".\" "
                "only",
                i + 1);
        }
    }
    return std::nullopt;
}

const char* BalanceName(BalanceMode mode) {
    switch (mode) {
        case BalanceMode::Failover:
            return "failover";
        case BalanceMode::RoundRobin:
            return "round-robin";
        case BalanceMode::LeastConnections:
            return "least-connections";
    }
    // Reached only when mode holds a value outside the enumerators.
    return "failover";
}

std::string Endpoint(const std::string& host, int32_t port) {
    // Without brackets the port could not be told from the address: "::1" with 443 gives
    // "[::1]:443". A host that already has brackets would get a second pair.
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<HostPort> ParseEndpointText(std::string_view text) {
    const auto bad = [](const char* why) { return Err(Error{why}); };
    HostPort ep;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return bad("missing ']'");
        ep.host = std::string(text.substr(1, close - 1));
        if (ep.host.empty()) return bad("empty address in brackets");
        if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing port");
        // For "[::1]:" this starts exactly at the end of text, which substr allows; the empty port
        // is refused below.
        portText = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves any earlier one in the host, so "::1:8080" gives the
        // host "::1" and is refused for lacking brackets.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port");
        ep.host = std::string(text.substr(0, colon));
        if (ep.host.find(':') != std::string::npos) return bad("an IPv6 address needs brackets");
        portText = text.substr(colon + 1);
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so "80x" is caught only by comparing end. The range
    // check must precede the cast, which would turn 65537 into 1.
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return bad("invalid port");
    }
    ep.port = static_cast<uint16_t>(port);
    if (ep.host.empty()) ep.host = "127.0.0.1";
    return ep;
}

}  // namespace ferri
