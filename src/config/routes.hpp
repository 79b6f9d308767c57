// Several tunnels on one listen endpoint, chosen by the server name of the client's ClientHello:
// the names a tunnel claims ("server-names"), the table that matches a name to a tunnel, and the
// rules tunnels sharing an endpoint must keep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/model.hpp"

namespace ferri {

// Why a "server-names" entry cannot be a name: an exact host name, or "*." and a host name for any
// one label before it. Nothing when it can.
std::optional<std::string> ServerNameProblem(std::string_view text);

// Whether a listen side takes part in routing by server name: it names some or passes TLS through.
inline bool Routed(const TCPListen& l) { return l.ServerNames.has_value() || l.Passthrough.value_or(false); }

// The tunnels of a configuration that share a routed listen endpoint, by position, each group in
// the file's order: a group for every endpoint at least one of whose tunnels is Routed.
std::vector<std::vector<std::size_t>> RoutedEndpoints(const Config& cfg);

// Problems of tunnels sharing an endpoint, each attached to the later tunnel of a conflicting pair
// and naming both: two tunnels without names, one name claimed twice, "accept-proxy" or
// "reuse-port" not the same, a tunnel that neither terminates TLS nor passes it through.
struct RouteProblem {
    std::size_t tunnel;  // position of the tunnel at fault
    std::string key;     // the listen key at fault
    std::string message;
};
std::vector<RouteProblem> RouteProblems(const Config& cfg);

// Matches a client's server name to a route: an exact name first, then a wildcard for its first
// label, then the default (the tunnel without names), case-insensitively.
class RouteTable {
  public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Adds route `route` with its names (as configured); a name claimed already keeps its first route.
    void add(const List<std::string>& names, std::size_t route);
    void setDefault(std::size_t route) { default_ = route; }
    std::size_t defaultRoute() const { return default_; }
    // The route for a name (hasName false: the client sent none); kNone without match or default.
    std::size_t match(bool hasName, std::string_view name) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> exact_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> wildcard_;  // the part after "*."
    std::size_t default_ = kNone;
};

}  // namespace ferri
