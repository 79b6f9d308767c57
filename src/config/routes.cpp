// Routing by server name: name syntax, the match table, and the rules of a shared endpoint.
#include "config/routes.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <utility>

#include "config/endpoint.hpp"

namespace ferri {

namespace {

// Folds A to Z only and leaves other bytes alone, whatever the locale. Configured names and the
// client's name both pass through it, so they can be compared byte for byte.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerChar(c);
    return out;
}

bool labelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "a.b.c": labels of letters, digits, '-' and '_', none empty, 253 bytes at most.
std::optional<std::string> hostNameProblem(std::string_view s) {
    if (s.empty()) return "is empty";
    if (s.size() > 253) return "is longer than 253 bytes";
    std::size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            // label counts the characters since the last dot, so zero here means ".a" or "a..b".
            if (label == 0) return "has an empty label";
            label = 0;
        } else if (!labelChar(c)) {
            // ServerNameProblem has already taken off one leading "*.", so a star met here is
            // misplaced, as in "a.*.b" or "*.*.b".
            return c == '*' ? "may only start with \"*.\""
                            : "holds a character other than letters, digits, '-', '_' and '.'";
        } else if (++label > 63) {
            return "has a label longer than 63 bytes";
        }
    }
    // A label is tested at the dot that ends it; this catches a name that ends in a dot, such as
    // "a.".
    if (label == 0) return "has an empty label";
    return std::nullopt;
}

// The endpoint a listen side's clients come to, as the grouping key.
std::string endpointKey(const TCPListen& l) { return IsUnixAddress(l.Addr) ? l.Addr : SideEndpoint(l.Addr, l.Port); }

std::string both(const Config& cfg, std::size_t a, std::size_t b) {
    return fmt::format("tunnels {} {} and {} {}", a, Name(cfg.Tunnels[a]), b, Name(cfg.Tunnels[b]));
}

}  // namespace

std::optional<std::string> ServerNameProblem(std::string_view text) {
    std::string_view host = text;
    // The host name rules apply to what follows the prefix: "*." alone is reported as empty, and
    // the 253 bytes do not count the star and its dot.
    if (host.starts_with("*.")) host.remove_prefix(2);
    if (auto p = hostNameProblem(host)) return "server name " + *p;
    return std::nullopt;
}

std::vector<std::vector<std::size_t>> RoutedEndpoints(const Config& cfg) {
    std::map<std::string, std::size_t> byEndpoint;  // key -> group
    std::vector<std::vector<std::size_t>> groups;
    std::vector<bool> routed;
    for (std::size_t i = 0; i < cfg.Tunnels.size(); ++i) {
        // groups.size() is the index a new group will get. A fresh endpoint has its group and its
        // routed flag appended together, which keeps both vectors in step, and groups stay in
        // order of first appearance, not in the map's order.
        const auto [at, fresh] = byEndpoint.try_emplace(endpointKey(cfg.Tunnels[i].Listen), groups.size());
        if (fresh) {
            groups.emplace_back();
            routed.push_back(false);
        }
        groups[at->second].push_back(i);
        if (Routed(cfg.Tunnels[i].Listen)) routed[at->second] = true;
    }
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Tunnels 0 and 2 on one endpoint and 1 on another, with only 2 Routed, give {{0, 2}}. A
        // Routed tunnel alone on its endpoint still yields a group of one.
        if (routed[g]) out.push_back(std::move(groups[g]));
    }
    return out;
}

std::vector<RouteProblem> RouteProblems(const Config& cfg) {
    std::vector<RouteProblem> out;
    for (const auto& group : RoutedEndpoints(cfg)) {
        const std::size_t first = group.front();
        const TCPListen& l0 = cfg.Tunnels[first].Listen;
        const std::string where = endpointKey(l0);
        std::size_t unnamed = RouteTable::kNone;
        std::unordered_map<std::string, std::size_t> claimed;
        for (std::size_t i : group) {
            const TCPListen& l = cfg.Tunnels[i].Listen;
            const auto add = [&](const char* key, std::string message) { out.push_back({i, key, std::move(message)}); };
            // An unset option counts as false, so unset and an explicit false agree. Comparing
            // with the group's first tunnel is enough to find a difference.
            if (i != first && l.AcceptProxy.value_or(false) != l0.AcceptProxy.value_or(false)) {
                add("accept-proxy", fmt::format("{} share listen endpoint {} but differ in \"accept-proxy\"",
                                                both(cfg, first, i), where));
            }
            if (i != first && l.ReusePort.value_or(false) != l0.ReusePort.value_or(false)) {
                add("reuse-port", fmt::format("{} share listen endpoint {} but differ in \"reuse-port\"",
                                              both(cfg, first, i), where));
            }
            if (l.Certs.empty() && !l.Passthrough.value_or(false) && !l.ServerNames) {
                // The message pairs a tunnel with the group's first, or the first with the second:
                // in {2, 5, 7}, 7 goes with 2, and 2 with 5. A group of one never gets here, since
                // its tunnel is Routed and so has names or passthrough.
                const std::size_t other = i == first ? group.size() > 1 ? group[1] : first : first;
                add("certs", fmt::format("{} share listen endpoint {} routed by server name, but tunnel {} neither "
                                         "terminates TLS (\"certs\") nor passes it through (\"passthrough\")",
                                         both(cfg, std::min(i, other), std::max(i, other)), where, i));
            }
            if (!l.ServerNames) {
                if (unnamed != RouteTable::kNone) {
                    add("server-names",
                        fmt::format("{} share listen endpoint {} and neither has \"server-names\": only one tunnel "
                                    "may take the clients whose name no other claims",
                                    both(cfg, unnamed, i), where));
                } else {
                    // Stays at the first tunnel without names, so a third one is reported against
                    // that first too.
                    unnamed = i;
                }
                continue;
            }
            for (const auto& name : *l.ServerNames) {
                // The "*." stays in this key, so "*.example.com" and "x.example.com" do not clash;
                // match tries the exact name first. A name repeated within one tunnel is no
                // conflict either.
                const auto [at, fresh] = claimed.try_emplace(lower(name), i);
                if (!fresh && at->second != i) {
                    add("server-names", fmt::format("{} both claim server name \"{}\" on listen endpoint {}",
                                                    both(cfg, at->second, i), lower(name), where));
                }
            }
        }
    }
    return out;
}

void RouteTable::add(const List<std::string>& names, std::size_t route) {
    for (const auto& name : names) {
        std::string_view n = name;
        auto& table = n.starts_with("*.") ? wildcard_ : exact_;
        // Wildcards are stored without "*." because match looks them up by what follows the first
        // dot.
        if (n.starts_with("*.")) n.remove_prefix(2);
        table.try_emplace(lower(n), route);
    }
}

std::size_t RouteTable::match(bool hasName, std::string_view name) const {
    // The folded copy goes into a fixed buffer, so a longer name is not looked up and takes the
    // default route.
    if (!hasName || name.size() > 255) return default_;
    std::array<char, 255> buf;
    for (std::size_t i = 0; i < name.size(); ++i) buf[i] = lowerChar(name[i]);
    const std::string_view low(buf.data(), name.size());
    if (auto it = exact_.find(low); it != exact_.end()) return it->second;
    // "*.example.com" covers "x.example.com": exactly one label before the rest.
    if (const auto dot = low.find('.'); dot != std::string_view::npos && dot > 0) {
        // "a.b.example.com" looks up "b.example.com", so "*.example.com" does not cover it. A name
        // that starts with a dot has no label for the star and falls through.
        if (auto it = wildcard_.find(low.substr(dot + 1)); it != wildcard_.end()) return it->second;
    }
    return default_;
}

}  // namespace ferri
