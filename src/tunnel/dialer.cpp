// The backend dial and the connection task around it.
#include "tunnel/dialer.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <string>
#include <variant>

#include "config/endpoint.hpp"
#include "console/status.hpp"
#include "observe/events.hpp"
#include "sys/tcp_timers.hpp"
#include "sys/unix_socket.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/plain_stream.hpp"
#include "tunnel/proxy_header.hpp"
#include "tunnel/readiness.hpp"
#include "tunnel/relay.hpp"

namespace ferri {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using StreamResult = Result<std::unique_ptr<Stream>>;

Error dialError(const std::string& host, int32_t port, const std::string& text, int sys = 0) {
    return Error{"connect " + SideEndpoint(host, port) + ": " + text, sys};
}

// The relay's settings for a backend socket: non-blocking, no Nagle delay on small answers, and the
// connect side's keep-alive and user time-out.
std::error_code tune(asio::ip::tcp::socket& sock, const TCPConnect& c) {
    std::error_code ec;
    sock.non_blocking(true, ec);
    if (!ec) sock.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) {
        if (const int e = SetTcpTimers(sock.native_handle(), c.Keepalive, c.UserTimeout)) {
            ec.assign(e, std::system_category());
        }
    }
    return ec;
}

// Waits for a connect in progress to finish: its outcome.
asio::awaitable<std::error_code> connectOutcome(asio::ip::tcp::socket& sock) {
    auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, kNoThrow);
    if (wec) co_return wec;
    // Writable with neither an error nor a hang-up among the events: connected, nothing to ask.
    if (!ErrorCollected(sock)) co_return std::error_code{};
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    co_return err ? std::error_code(err, std::system_category()) : std::error_code{};
}

// A connect with the relay's settings made as the socket is: a non-blocking socket with Nagle off,
// connect(2), one wait for the outcome (which the dial limit may cancel).
asio::awaitable<std::error_code> connectTuned(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep,
                                              const TCPConnect& c) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        NoteDialDescriptors(errno);
        co_return std::error_code(errno, std::system_category());
    }
    const int one = 1;
    int e = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0 ? errno : 0;
    if (e == 0) e = SetTcpTimers(fd, c.Keepalive, c.UserTimeout);
    if (e != 0) {
        ::close(fd);
        co_return std::error_code(e, std::system_category());
    }
    std::error_code ec;
    sock = AdoptSocket(sock.get_executor(), ep.protocol(), fd, ec);
    if (ec) co_return ec;
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return ec;
    if (errno != EINPROGRESS) co_return std::error_code(errno, std::system_category());
    WatchPeerEndWithNextWait(sock);
    co_return co_await connectOutcome(sock);
}

// A Unix-domain connect: it answers at once (refused, missing, or accepted into the backlog); a
// full backlog is EAGAIN, which fails the dial like a refusal.
asio::awaitable<std::error_code> connectUnix(asio::ip::tcp::socket& sock, const UnixAddress& a) {
    auto dial = StartUnixConnect(a);
    if (!dial) {
        NoteDialDescriptors(dial.error().sys);
        co_return std::error_code(dial.error().sys ? dial.error().sys : EINVAL, std::system_category());
    }
    std::error_code ec;
    // Held in a TCP socket object like every socket of the engine: nothing on the data path
    // depends on the address family.
    sock = AdoptSocket(sock.get_executor(), asio::ip::tcp::v4(), dial->fd, ec);
    if (ec) co_return ec;
    if (dial->connectErrno == 0) co_return ec;
    if (dial->connectErrno != EINPROGRESS) co_return std::error_code(dial->connectErrno, std::system_category());
    WatchPeerEndWithNextWait(sock);
    co_return co_await connectOutcome(sock);
}

asio::awaitable<StreamResult> dialUnbounded(std::shared_ptr<const Tunnel> tunnel, DialTarget to, bool mono,
                                            ProxyInfo client, std::optional<observe::Failure>* failure) {
    const TCPConnect& c = tunnel->Connect;
    const std::string& host = to.host != nullptr ? *to.host : c.Addr;
    const int32_t port = to.host != nullptr ? to.port : c.Port;
    const auto unix = UnixAddressOf(host);
    if (!unix && (port < 0 || port > 65535)) co_return Err(dialError(host, port, "invalid port"));
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    // An empty host means this machine, as for a listener. A server's IP address was parsed once.
    auto addr = unix || to.address != nullptr
                    ? (to.address != nullptr ? *to.address : asio::ip::address{})
                    : asio::ip::make_address(host.empty() ? std::string("127.0.0.1") : host, ec);
    if (unix) {
        ec = co_await connectUnix(sock, *unix);
    } else if (!ec) {
        ec = co_await connectTuned(sock, {addr, static_cast<unsigned short>(port)}, c);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port),
                                                            asio::ip::tcp::resolver::numeric_service, kNoThrow);
        if (rec) co_return Err(dialError(host, port, "lookup " + host + ": " + ErrorText(rec), rec.value()));
        auto [cec, ep] = co_await asio::async_connect(sock, found, kNoThrow);
        ec = cec;
        if (!ec) ec = tune(sock, c);
    }
    if (ec) co_return Err(dialError(host, port, ErrorText(ec), ec.value()));
    // The header comes before any other byte, a TLS handshake included; a health check sends none.
    if (c.ProxyProtocol && !to.check) ec = co_await WriteProxyHeader(sock, *c.ProxyProtocol, client);
    if (ec) co_return Err(dialError(host, port, ErrorText(ec), ec.value()));
    if (!c.ConnectTLS) co_return MakePlainStream(std::move(sock));
    // Named first: built with GCC 12, a conditional's temporary among the arguments was freed twice.
    std::string name = to.host != nullptr ? host : std::string();
    co_return co_await TlsClientHandshake(std::move(sock), std::move(tunnel), mono, failure, std::move(name));
}

}  // namespace

std::string PeerText(const asio::ip::tcp::socket& sock) {
    if (IsUnixSocket(const_cast<asio::ip::tcp::socket&>(sock).native_handle())) {
        return UnixPeerText(const_cast<asio::ip::tcp::socket&>(sock).native_handle());
    }
    std::error_code ec;
    const auto ep = sock.remote_endpoint(ec);
    if (ec) return "";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return Endpoint(addr.to_string(), ep.port());
}

uint8_t TimerBits(const Tunnel& t) {
    const auto bits = [](const std::string& addr, const auto& side) -> unsigned {
        if (IsUnixAddress(addr)) return 0;
        return (side.Keepalive.value_or(0) > 0 ? kKeepaliveBit : 0u) |
               (side.UserTimeout.value_or(0) > 0 ? kUserTimeoutBit : 0u);
    };
    return static_cast<uint8_t>(bits(t.Listen.Addr, t.Listen) | bits(t.Connect.Addr, t.Connect) << 2);
}

std::optional<std::chrono::nanoseconds> DialLimit(int32_t seconds) {
    if (seconds == 0) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds) * 1'000'000'000LL);
}

asio::awaitable<StreamResult> DialBackend(std::shared_ptr<const Tunnel> tunnel, bool mono, ProxyInfo client,
                                          std::optional<observe::Failure>* failure, DialTarget to) {
    using namespace asio::experimental::awaitable_operators;
    const TCPConnect& c = tunnel->Connect;
    auto limit = DialLimit(to.check && c.Timeout == 0 ? kCheckTimeout : c.Timeout);
    if (!limit) co_return co_await dialUnbounded(std::move(tunnel), to, mono, client, failure);
    const Error timedOut = dialError(to.host != nullptr ? *to.host : c.Addr, to.host != nullptr ? to.port : c.Port,
                                     fmt::format("timed out after {} s", limit->count() / 1'000'000'000LL), ETIMEDOUT);
    if (limit->count() <= 0) co_return Err(timedOut);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(*limit);
    // Whichever ends first cancels the other: a connect or handshake still waiting on the socket
    // fails with "operation aborted" and its socket is closed.
    auto first = co_await (dialUnbounded(std::move(tunnel), to, mono, client, failure) || timer.async_wait(kNoThrow));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return Err(timedOut);
}

int64_t BalanceNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void NoteServer(const Tunnel& tunnel, const balance::Pool& pool, balance::Server& server, bool ok, bool mono,
                bool check) {
    // A success needs no time: the clock is read for failures only.
    switch (balance::Report(pool, server, ok, ok ? 0 : BalanceNowMs(), check)) {
        case balance::Change::None:
            return;
        case balance::Change::Up:
            OutputError(false, kWarn, mono, "Backend server %s of tunnel %s is up again.", server.text, Name(tunnel));
            return;
        case balance::Change::Down:
            OutputError(false, kWarn, mono, "Backend server %s of tunnel %s is down.", server.text, Name(tunnel));
            return;
        case balance::Change::AllDown:
            OutputError(false, kWarn, mono, "Backend server %s of tunnel %s is down.", server.text, Name(tunnel));
            OutputError(false, kWarn, mono,
                        "All backend servers of tunnel %s are down; every dial tries each of them in turn.",
                        Name(tunnel));
            return;
    }
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const Tunnel> tunnel,
                                 std::shared_ptr<ServerTls> serverTls, PairTicket ticket, bool mono, std::size_t index,
                                 std::shared_ptr<balance::Pool> pool, std::optional<ProxyInfo> carried) {
    observe::Conn obs = observe::Begin(index);
    // Who the client is: what its PROXY header carries, or else the socket's own endpoints. The
    // header comes before anything else, the TLS handshake included.
    ProxyInfo addresses;
    if (tunnel->Listen.AcceptProxyFrom && !ProxySourceAllowed(client, *tunnel->Listen.AcceptProxyFrom)) {
        if (obs.details) {
            obs.details->tunnel = LogLabel(*tunnel);
            obs.details->client = PeerText(client);
        }
        // Nothing is read: whatever it sent is not taken for a header.
        observe::HandshakeFailed(obs, observe::Failure::ProxySourceRefused,
                                 "proxy: source not listed in \"accept-proxy-from\"");
        std::error_code ec;
        client.close(ec);
        co_return;
    }
    if (carried) {
        addresses = *carried;
    } else if (tunnel->Listen.AcceptProxy.value_or(false)) {
        auto header = co_await ReadProxyHeader(client, ProxyHeaderLimit(tunnel->Listen));
        if (!header) {
            ProxyHeaderRejected(*tunnel, header.error());
            if (obs.details) {
                obs.details->tunnel = LogLabel(*tunnel);
                obs.details->client = PeerText(client);
            }
            // Counted and logged as a client that failed its set-up: it never spoke the protocol.
            observe::HandshakeFailed(obs,
                                     header.error().sys == ENODATA ? observe::Failure::NoData : observe::Failure::Other,
                                     header.error().message);
            std::error_code ec;
            client.close(ec);
            co_return;
        }
        addresses = *header;
    }
    if (obs.details) {
        obs.details->tunnel = LogLabel(*tunnel);
        obs.details->client = addresses.hasAddresses
                                  ? Endpoint(ProxyAddressText(addresses.source), addresses.source.port)
                                  : PeerText(client);
        obs.details->backend = SideEndpoint(tunnel->Connect.Addr, tunnel->Connect.Port);
    }
    if (!addresses.hasAddresses && tunnel->Connect.ProxyProtocol) addresses = SocketAddresses(client);
    std::unique_ptr<Stream> in;
    if (serverTls) {
        // The client proves itself before it costs a backend connection.
        in = MakeServerStream(std::move(client), std::move(serverTls));
        if (!in) {
            observe::HandshakeFailed(obs, observe::Failure::Other, "tls: cannot start on the connection");
            co_return;
        }
        const int32_t limit = HandshakeTimeoutOf(tunnel->Listen);
        if (auto ec = co_await HandshakeWithin(*in, limit)) {
            // Reported here, where it is known, and as nothing else: no dial was made.
            if (ec == std::errc::timed_out) {
                observe::HandshakeFailed(obs, observe::Failure::Timeout,
                                         fmt::format("tls: handshake timed out after {} s", limit));
            } else {
                observe::HandshakeFailed(obs, in->handshakeFailure().value_or(observe::Failure::Other),
                                         in->errorText(ec));
            }
            in->close();
            co_return;
        }
    }
    // A connection's duration runs from its dial.
    if (obs.details) obs.details->start = std::chrono::steady_clock::now();
    std::optional<observe::Failure> tlsFailure;
    std::optional<StreamResult> dialled;
    balance::LiveTicket live;
    const bool several = pool != nullptr;
    if (!pool) {
        dialled = co_await DialBackend(tunnel, mono, addresses, &tlsFailure);
        if (!*dialled) {
            CheckError(ErrorOf(*dialled), false, kWarn, mono, "Failed to dial to backend server: %s.", Name(*tunnel));
        }
    } else {
        // Several servers: each in the chosen order at most once, until one answers.
        const balance::Plan plan = balance::ChooseWithClock(*pool, &BalanceNowMs);
        for (std::size_t k = 0; k < plan.size(); ++k) {
            balance::Server& server = *pool->servers[plan[k]];
            tlsFailure.reset();
            const asio::ip::address* address = server.address ? &*server.address : nullptr;
            dialled = co_await DialBackend(tunnel, mono, addresses, &tlsFailure,
                                           DialTarget{&server.host, server.port, false, address});
            if (obs.details) obs.details->backend = server.text;
            if (!*dialled) {
                CheckError(ErrorOf(*dialled), false, kWarn, mono, "Failed to dial to backend server: %s.",
                           Name(*tunnel));
            }
            NoteServer(*tunnel, *pool, server, dialled->has_value(), mono);
            if (*dialled) {
                // The ticket keeps the pool (and so the server) alive: this task's hold, handed over.
                live = balance::LiveTicket(std::move(pool), server);
                break;
            }
        }
    }
    auto& backend = *dialled;
    if (!backend) {
        observe::DialFailed(obs, tlsFailure, backend.error().message);
        std::error_code ec;
        if (in) {
            in->close();
        } else {
            client.close(ec);
        }
        co_return;
    }
    // The address the dial reached; a backend that reset the connection already has none left to
    // ask, and keeps the configured one.
    // With several servers the log names the server as configured.
    if (obs.details && !several && !IsUnixAddress(tunnel->Connect.Addr)) {
        if (auto reached = PeerText((*backend)->socket()); !reached.empty()) obs.details->backend = std::move(reached);
    }
    if (!in) in = MakePlainStream(std::move(client));
    if (!in) {
        observe::Ended(obs, observe::End::Error, "cannot take the client's connection");
        co_return;  // the backend stream closes as it goes out of scope
    }
    // Both sockets come non-blocking with Nagle off: from accept4 on the listener, and from the
    // dial (a TLS stream's socket is never spliced).
    pipeAndClose(
        std::move(in), std::move(*backend), true,
        PairLimits{std::move(ticket), tunnel->Listen.IdleTimeout.value_or(0), TimerBits(*tunnel), std::move(live)},
        std::move(obs));
}

}  // namespace ferri
