// A listen endpoint shared by several tunnels: each client's ClientHello is read (peeked, never
// consumed) and picks the tunnel whose "server-names" match; that tunnel's connection task then
// runs as on an endpoint of its own.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "config/routes.hpp"

namespace ferri {

struct RunningTunnel;

// Made by the supervisor before the loops run; `up` is written by the owner's tunnel task before
// its first client, and nothing changes afterwards. The tunnels themselves (record, TLS settings,
// pool) belong to the owner's loop, where every tunnel of the endpoint runs.
struct SharedEndpoint {
    RouteTable table;                        // server name -> route
    std::vector<RunningTunnel*> routes;      // by route, in the file's order; the first owns the listener
    std::vector<std::size_t> indices;        // their positions in the configuration
    std::vector<std::string> labels;         // their labels
    std::vector<char> up;                    // whose settings were built
    std::size_t counted = 0;                 // the route clients without one are counted under
    bool acceptProxy = false;                // every route agrees
    std::chrono::nanoseconds helloLimit{0};  // for the PROXY header, then again for the ClientHello
};

// The endpoint of the tunnels at `group` (positions in cfg, as RoutedEndpoints gives them).
std::shared_ptr<SharedEndpoint> MakeSharedEndpoint(const Config& cfg, const std::vector<std::size_t>& group,
                                                   std::deque<RunningTunnel>& tunnels);

// The connection task of a client of a shared endpoint, on the client's loop: its PROXY header
// (when the endpoint takes them), its ClientHello within the limit, the route, then handleConn of
// that route. A client that sends no valid ClientHello in time is closed without a dial ("not_tls",
// "malformed", a timeout or an early end); one whose name has no route (and no default) gets an
// unrecognized_name alert ("no_route"); both are counted under the endpoint's `counted` route.
asio::awaitable<void> routeConn(asio::ip::tcp::socket client, std::shared_ptr<const SharedEndpoint> endpoint,
                                bool mono);

}  // namespace ferri
