// The tunnel task: connect-side check, listener, accept loop.
#include "tunnel/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <string>

#include "config/endpoint.hpp"
#include "config/enums.hpp"
#include "console/status.hpp"
#include "observe/events.hpp"
#include "sys/tcp_timers.hpp"
#include "sys/unix_socket.hpp"
#include "tls/settings.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/readiness.hpp"
#include "tunnel/tls_stream.hpp"

namespace ferri {

std::atomic<int> activeTunnels{0};
std::atomic<int> settlingTunnels{0};
void (*onAllSettled)() = nullptr;
void (*onTunnelState)() = nullptr;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;
constexpr unsigned kAcceptBurst = 16;

Error listenError(const TCPListen& l, const std::string& text, int sys = 0) {
    return Error{"listen " + SideEndpoint(l.Addr, l.Port) + ": " + text, sys};
}

std::error_code bindAndListen(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack, bool reusePort,
                              const TCPListen& l) {
    std::error_code ec;
    a.open(ep.protocol(), ec);
    if (ec) return ec;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    // Another process that sets it as well may listen on the same endpoint: the kernel spreads new
    // clients over both, so a new instance can start before the old one stops.
    if (!ec && reusePort) {
        a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    }
    if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
    // Accepted sockets inherit the listener's options on Linux: Nagle's algorithm is off for every
    // client without a call per connection, and accept4 needs a non-blocking listener.
    if (!ec) a.set_option(asio::ip::tcp::no_delay(true), ec);
    // Keep-alive and the user time-out are inherited the same way.
    if (!ec) {
        if (const int e = SetTcpTimers(a.native_handle(), l.Keepalive, l.UserTimeout))
            ec.assign(e, std::system_category());
    }
    if (!ec) a.non_blocking(true, ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        a.close(ignored);
    }
    return ec;
}

void warnTcpTimersOnUnix(const Tunnel& t, bool mono) {
    const auto warn = [&](const char* side, const std::string& addr, const auto& timers) {
        if (!IsUnixAddress(addr)) return;
        if (timers.Keepalive.value_or(0) > 0 || timers.UserTimeout.value_or(0) > 0) {
            OutputError(false, kWarn, mono,
                        "Tunnel %s: \"keepalive\" and \"user-timeout\" on the %s side are ignored on a Unix socket.",
                        Name(t), side);
        }
    };
    warn("listen", t.Listen.Addr, t.Listen);
    warn("connect", t.Connect.Addr, t.Connect);
}

void settled() {
    if (settlingTunnels.fetch_sub(1) == 1 && onAllSettled != nullptr) onAllSettled();
}

void tunnelDown(RunningTunnel& run, const Tunnel& t, const Error& err, bool mono) {
    CheckError(&err, false, kWarn, mono, "Failed to start tunnel: %s.", Name(t));
    run.state.store(RunningTunnel::kFailed);
    if (onTunnelState != nullptr) onTunnelState();
    // A tunnel a reload adds fails alone: the others run on.
    if (run.reloaded) return;
    if (activeTunnels.fetch_sub(1) == 1) OutputError(true, kExitRun, mono, "No tunnels were activated.");
    settled();
}

// Items the custom strings of the sides in use skip for want of a colon; their text may be a secret
// of some kind, so only their place is named.
void warnItemsWithoutColon(const Tunnel& t, bool mono) {
    const auto warn = [&](const char* side, const std::string& custom) {
        for (const auto& item : ItemsWithoutColon(custom)) {
            OutputError(
                false, kWarn, mono,
                "Tunnel %s: item %d of \"custom\" on the %s side (at character %d) has no \":\" and is ignored.",
                Name(t), static_cast<int>(item.item), side, static_cast<int>(item.offset));
        }
    };
    if (!t.Listen.Certs.empty()) warn("listen", t.Listen.Custom);
    if (t.Connect.ConnectTLS) warn("connect", t.Connect.Custom);
}

}  // namespace

RunningTunnel::RunningTunnel(const Tunnel& t, asio::any_io_executor l, bool mono)
    : loop(std::move(l)),
      record(std::make_shared<const Tunnel>(t)),
      pool(balance::MakePool(t)),
      gate(Name(t), t.Listen.MaxConnections.value_or(0), mono) {
    gate.bind(loop);
}

void RunningTunnel::closeListener() {
    stopped = true;
    if (state.load() == kOpen) state.store(kClosed);
    if (listener != nullptr) {
        std::error_code ec;
        listener->close(ec);
    }
    gate.wake();
}

std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds previous) {
    using namespace std::chrono_literals;
    if (previous < 5ms) return 5ms;
    return std::min<std::chrono::milliseconds>(previous * 2, 1000ms);
}

asio::awaitable<Result<tcp::acceptor>> OpenListener(const TCPListen& l) {
    if (auto unix = UnixAddressOf(l.Addr)) {
        // The engine's sockets are Asio TCP sockets used as descriptor holders: nothing on the data
        // path depends on the address family, and what asks for addresses looks at it first.
        auto fd = ListenUnix(*unix, SocketModeOf(l));
        if (!fd) co_return Err(listenError(l, fd.error().message, fd.error().sys));
        if (!unix->abstract) RegisterUnixSocketFile(unix->name);
        tcp::acceptor a(co_await asio::this_coro::executor);
        std::error_code ec;
        a.assign(tcp::v4(), *fd, ec);
        if (ec) {
            ::close(*fd);
            co_return Err(listenError(l, ErrorText(ec), ec.value()));
        }
        co_return std::move(a);
    }
    if (l.Port < 0 || l.Port > 65535) co_return Err(listenError(l, "invalid port"));
    const auto port = static_cast<unsigned short>(l.Port);
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor a(ex);
    std::error_code ec;
    const bool reusePort = l.ReusePort.value_or(false);
    if (l.Addr.empty()) {
        ec = bindAndListen(a, {tcp::v6(), port}, true, reusePort, l);
        // Without IPv6 in the kernel, the IPv4 wildcard is every local address.
        if (ec == asio::error::address_family_not_supported)
            ec = bindAndListen(a, {tcp::v4(), port}, false, reusePort, l);
    } else if (auto addr = asio::ip::make_address(l.Addr, ec); !ec) {
        ec = bindAndListen(a, {addr, port}, false, reusePort, l);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(
            l.Addr, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, kNoThrow);
        if (rec) co_return Err(listenError(l, "lookup " + l.Addr + ": " + ErrorText(rec), rec.value()));
        ec = asio::error::host_not_found;
        for (const auto& entry : found) {
            ec = bindAndListen(a, entry.endpoint(), false, reusePort, l);
            if (!ec) break;
        }
    }
    if (ec) co_return Err(listenError(l, ErrorText(ec), ec.value()));
    co_return std::move(a);
}

asio::awaitable<void> initTunnel(RunningTunnel& run, const Engine& engine, std::size_t first, bool mono,
                                 std::size_t index) {
    // One read-only copy per tunnel, shared by its connection tasks: nothing writes a record once
    // the tasks run. A reload replaces the copy new connections get.
    auto t = run.record;
    warnInvalidEnumValues(*t, mono);
    warnItemsWithoutColon(*t, mono);
    warnTcpTimersOnUnix(*t, mono);
    if (t->Connect.ConnectTLS) {
        CheckError(CheckConnectCustom(*t), true, kExitConfig, mono, "Tunnel %s connect settings is invalid.", Name(*t));
    }
    // A reload builds the contexts of a tunnel it adds before it starts it.
    if (!t->Listen.Certs.empty() && !run.serverTls) {
        auto built = BuildServerTls(t, mono, run.ticketKeys);
        if (!built) {
            tunnelDown(run, *t, built.error(), mono);
            co_return;
        }
        run.serverTls = std::move(*built);
    }
    auto listener = co_await OpenListener(t->Listen);
    if (!listener) {
        tunnelDown(run, *t, listener.error(), mono);
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    // The accept loop waits on the listening descriptor as on any socket of the relay.
    tcp::socket acceptor(ex);
    std::error_code openEc;
    const tcp protocol = IsUnixAddress(t->Listen.Addr) ? tcp::v4() : listener->local_endpoint(openEc).protocol();
    if (!openEc) {
        const int fd = listener->release(openEc);
        if (!openEc) acceptor.assign(protocol, fd, openEc);
    }
    if (openEc) {
        tunnelDown(run, *t, listenError(t->Listen, ErrorText(openEc), openEc.value()), mono);
        co_return;
    }
    asio::detail::epoll_reactor& reactor = ReactorOf(ex);
    run.listener = &acceptor;
    // A stop or a reload that came while the listener opened closes it now.
    if (run.stopped) acceptor.close(openEc);
    run.state.store(run.stopped ? RunningTunnel::kClosed : RunningTunnel::kOpen);
    if (onTunnelState != nullptr) onTunnelState();
    if (!run.reloaded) settled();

    asio::steady_timer pauseTimer(ex);
    std::chrono::milliseconds pause{0};
    std::size_t next = first;
    for (unsigned inARow = 0;; ++inARow) {
        // Clients waiting are taken without a wait in between, letting the loop's other tasks run
        // every so often; accept4 makes each socket non-blocking at once, and it has Nagle off
        // from the listener.
        if (inARow == kAcceptBurst) {
            inARow = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
        // At the tunnel's limit, clients wait in the kernel's backlog until a pair ends.
        co_await run.gate.admit();
        if (run.stopped) break;
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        std::error_code ec;
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;  // that client has gone already
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                run.gate.backlogEmpty();
                // Drained: the next client raises a new edge on the listener.
                co_await AwaitDrained(reactor, acceptor, asio::socket_base::wait_read);
                if (run.stopped) break;
                inARow = 0;
                continue;
            }
            ec.assign(errno, std::system_category());
        }
        asio::io_context& target = engine.loop(next);
        // Registered straight with the target loop: the connection never touches this thread again.
        tcp::socket client = ec ? tcp::socket(target) : AdoptSocket(target.get_executor(), protocol, fd, ec);
        if (ec && run.stopped) break;
        if (ec) {
            const Error err{"accept " + SideEndpoint(t->Listen.Addr, t->Listen.Port) + ": " + ErrorText(ec),
                            ec.value()};
            CheckError(&err, false, kWarn, mono, "Failed to build connect from client: %s.", Name(*t));
            observe::AcceptFailed(index);
            pause = NextAcceptPause(pause);
            pauseTimer.expires_after(pause);
            co_await pauseTimer.async_wait(kNoThrow);
            continue;
        }
        ++next;
        pause = std::chrono::milliseconds{0};
        observe::Accepted(index);
        asio::co_spawn(
            target,
            handleConn(std::move(client), run.record, run.serverTls, PairTicket(&run.gate), mono, index, run.pool),
            Rethrow);
    }
    run.listener = nullptr;
}

}  // namespace ferri
