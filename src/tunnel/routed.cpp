// Routing a shared endpoint's clients by the server name of their ClientHello.
#include "tunnel/routed.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>
#include <variant>

#include "observe/events.hpp"
#include "sys/unix_socket.hpp"
#include "tls/client_hello.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/proxy_header.hpp"
#include "tunnel/readiness.hpp"

namespace ferri {

namespace {

using asio::ip::tcp;
using Status = ClientHelloParse::Status;

// What the ClientHello's wait came to when it brought no verdict of the parser.
struct HelloEnd {
    observe::Failure reason;
    std::string text;
};
using HelloResult = std::variant<ClientHelloParse, HelloEnd>;

// Peeked bytes land here; a peek always starts from the first byte, so nothing is kept across
// waits and the loop's connections share one buffer.
thread_local std::array<uint8_t, kClientHelloLimit> tPeek;

// Peeks until the parser has a verdict. A peek consumes nothing, so the socket stays readable:
// instead of Asio's wait (which would report that at once, again and again) the wait is for the
// next edge, which every new segment, end of stream or reset raises.
asio::awaitable<HelloResult> peekHello(tcp::socket& sock, asio::detail::epoll_reactor& reactor) {
    const int fd = sock.native_handle();
    ssize_t seen = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, tPeek.data(), tPeek.size(), MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        // An end or reset before any byte is a balancer's health check, not a failed client.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return HelloEnd{seen == 0 ? observe::Failure::NoData : observe::Failure::PeerClosed,
                               "ClientHello: " + ErrnoText(errno)};
        }
        if (n == 0) {
            co_return HelloEnd{seen == 0 ? observe::Failure::NoData : observe::Failure::Malformed,
                               "ClientHello: connection closed before its end"};
        }
        if (n > seen) {
            seen = n;
            ClientHelloParse p = ParseClientHello(std::span<const uint8_t>(tPeek.data(), static_cast<std::size_t>(n)));
            if (p.status != Status::Partial) co_return p;
        }
        const std::error_code ec = co_await AwaitDrained(reactor, sock, asio::socket_base::wait_read);
        if (ec) co_return HelloEnd{observe::Failure::Timeout, "ClientHello: timed out"};
    }
}

// The hello within `limit`: a timer closes the socket when it runs out, which ends the wait.
asio::awaitable<HelloResult> readHello(tcp::socket& sock, std::chrono::nanoseconds limit) {
    struct Watch {
        tcp::socket* sock;
        bool done = false;
        bool fired = false;
    };
    auto ex = co_await asio::this_coro::executor;
    auto watch = std::make_shared<Watch>(Watch{&sock});
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    timer.async_wait([watch](const std::error_code& ec) {
        if (ec || watch->done) return;
        watch->fired = true;
        std::error_code ignored;
        watch->sock->close(ignored);
    });
    HelloResult r = co_await peekHello(sock, ReactorOf(ex));
    watch->done = true;
    if (watch->fired) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return HelloEnd{observe::Failure::Timeout, fmt::format("ClientHello: timed out after {} s", seconds)};
    }
    co_return r;
}

// A client the endpoint turns away before any route: counted and logged under the counted route.
void refuse(const SharedEndpoint& ep, tcp::socket& client, const std::string& peer, observe::Failure reason,
            std::string_view text) {
    const std::size_t index = ep.indices[ep.counted];
    observe::Accepted(index);
    observe::Conn obs = observe::Begin(index);
    if (obs.details) {
        obs.details->tunnel = ep.labels[ep.counted];
        obs.details->client = peer;
    }
    observe::HandshakeFailed(obs, reason, text);
    std::error_code ec;
    client.close(ec);
}

// What a route's new connections get: published by the route's tunnel (a reload replaces them),
// read from whichever loop accepted the client.
struct RouteState {
    std::shared_ptr<const Tunnel> record;
    std::shared_ptr<ServerTls> serverTls;
    std::shared_ptr<balance::Pool> pool;
};

RouteState stateOf(const RunningTunnel& run) {
    return RouteState{run.record.load(), run.serverTls.load(), run.pool.load()};
}

}  // namespace

std::shared_ptr<SharedEndpoint> MakeSharedEndpoint(const Config& cfg, const std::vector<std::size_t>& group,
                                                   std::deque<RunningTunnel>& tunnels) {
    auto ep = std::make_shared<SharedEndpoint>();
    for (std::size_t k = 0; k < group.size(); ++k) {
        const Tunnel& t = cfg.Tunnels[group[k]];
        ep->routes.push_back(&tunnels[group[k]]);
        ep->indices.push_back(group[k]);
        ep->labels.push_back(LogLabel(t));
        if (t.Listen.ServerNames) {
            ep->table.add(*t.Listen.ServerNames, k);
        } else if (ep->table.defaultRoute() == RouteTable::kNone) {
            ep->table.setDefault(k);
        }
    }
    ep->up.assign(group.size(), 0);
    ep->counted = ep->table.defaultRoute() == RouteTable::kNone ? 0 : ep->table.defaultRoute();
    const TCPListen& l = cfg.Tunnels[group[ep->counted]].Listen;
    ep->acceptProxy = l.AcceptProxy.value_or(false);
    ep->helloLimit = ProxyHeaderLimit(l);
    return ep;
}

asio::awaitable<void> routeConn(tcp::socket client, std::shared_ptr<const SharedEndpoint> ep, bool mono) {
    const std::string peer = observe::Logging() ? PeerText(client) : std::string();
    std::optional<ProxyInfo> carried;
    if (ep->acceptProxy) {
        auto header = co_await ReadProxyHeader(client, ep->helloLimit);
        if (!header) {
            refuse(*ep, client, peer,
                   header.error().sys == ENODATA ? observe::Failure::NoData : observe::Failure::Other,
                   header.error().message);
            co_return;
        }
        carried = *header;
    }
    HelloResult got = co_await readHello(client, ep->helloLimit);
    if (auto* end = std::get_if<HelloEnd>(&got)) {
        refuse(*ep, client, peer, end->reason, end->text);
        co_return;
    }
    const ClientHelloParse& hello = std::get<ClientHelloParse>(got);
    if (hello.status != Status::Complete) {
        refuse(*ep, client, peer,
               hello.status == Status::NotTls ? observe::Failure::NotTls : observe::Failure::Malformed,
               std::string("ClientHello: ") + hello.reason);
        co_return;
    }
    const std::size_t route = ep->table.match(hello.hasServerName, hello.serverName);
    if (route == RouteTable::kNone || !ep->up[route]) {
        // The hello is taken off first, so that the close sends the alert and an orderly end
        // rather than a reset that could overtake it.
        const int fd = client.native_handle();
        (void)::recv(fd, tPeek.data(), hello.length, MSG_DONTWAIT);
        const auto alert = UnrecognizedNameAlert();
        (void)::send(fd, alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        refuse(*ep, client, peer, observe::Failure::NoRoute,
               hello.hasServerName ? "no route for server name " + hello.serverName
                                   : std::string("no route: the client sent no server name"));
        co_return;
    }
    RunningTunnel& run = *ep->routes[route];
    RouteState state = stateOf(run);
    const std::size_t index = ep->indices[route];
    if (run.gate.full()) {
        refuse(*ep, client, peer, observe::Failure::Other, "\"max-connections\" reached on " + ep->labels[route]);
        co_return;
    }
    observe::Accepted(index);
    co_await handleConn(std::move(client), std::move(state.record), std::move(state.serverTls), PairTicket(&run.gate),
                        mono, index, std::move(state.pool), carried);
}

}  // namespace ferri
