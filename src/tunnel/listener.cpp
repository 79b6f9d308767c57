// The tunnel task: connect-side check, listener, accept loop.
#include "tunnel/listener.hpp"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <string>

#include "config/enums.hpp"
#include "console/status.hpp"
#include "observe/events.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/readiness.hpp"
#include "tunnel/tls_stream.hpp"

namespace ferri {

std::atomic<int> activeTunnels{0};
std::atomic<int> settlingTunnels{0};
void (*onAllSettled)() = nullptr;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;
constexpr unsigned kAcceptBurst = 16;

Error listenError(const TCPListen& l, const std::string& text, int sys = 0) {
    return Error{"listen " + Endpoint(l.Addr, l.Port) + ": " + text, sys};
}

std::error_code bindAndListen(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack, bool reusePort) {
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
    if (!ec) a.non_blocking(true, ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        a.close(ignored);
    }
    return ec;
}

void settled() {
    if (settlingTunnels.fetch_sub(1) == 1 && onAllSettled != nullptr) onAllSettled();
}

void tunnelDown(const Tunnel& t, const Error& err, bool mono) {
    CheckError(&err, false, kWarn, mono, "Failed to start tunnel: %s.", Name(t));
    if (activeTunnels.fetch_sub(1) == 1) OutputError(true, kExitRun, mono, "No tunnels were activated.");
    settled();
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
    if (l.Port < 0 || l.Port > 65535) co_return Err(listenError(l, "invalid port"));
    const auto port = static_cast<unsigned short>(l.Port);
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor a(ex);
    std::error_code ec;
    const bool reusePort = l.ReusePort.value_or(false);
    if (l.Addr.empty()) {
        ec = bindAndListen(a, {tcp::v6(), port}, true, reusePort);
        // Without IPv6 in the kernel, the IPv4 wildcard is every local address.
        if (ec == asio::error::address_family_not_supported) ec = bindAndListen(a, {tcp::v4(), port}, false, reusePort);
    } else if (auto addr = asio::ip::make_address(l.Addr, ec); !ec) {
        ec = bindAndListen(a, {addr, port}, false, reusePort);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(
            l.Addr, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, kNoThrow);
        if (rec) co_return Err(listenError(l, "lookup " + l.Addr + ": " + ErrorText(rec), rec.value()));
        ec = asio::error::host_not_found;
        for (const auto& entry : found) {
            ec = bindAndListen(a, entry.endpoint(), false, reusePort);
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
    if (t->Connect.ConnectTLS) {
        CheckError(CheckConnectCustom(*t), true, kExitConfig, mono, "Tunnel %s connect settings is invalid.", Name(*t));
    }
    std::shared_ptr<ServerTls> serverTls;
    if (!t->Listen.Certs.empty()) {
        auto built = BuildServerTls(t, mono, run.ticketKeys);
        if (!built) {
            tunnelDown(*t, built.error(), mono);
            co_return;
        }
        serverTls = std::move(*built);
    }
    run.serverTls = serverTls;
    auto listener = co_await OpenListener(t->Listen);
    if (!listener) {
        tunnelDown(*t, listener.error(), mono);
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    // The accept loop waits on the listening descriptor as on any socket of the relay.
    tcp::socket acceptor(ex);
    std::error_code openEc;
    const tcp protocol = listener->local_endpoint(openEc).protocol();
    if (!openEc) {
        const int fd = listener->release(openEc);
        if (!openEc) acceptor.assign(protocol, fd, openEc);
    }
    if (openEc) {
        tunnelDown(*t, listenError(t->Listen, ErrorText(openEc), openEc.value()), mono);
        co_return;
    }
    asio::detail::epoll_reactor& reactor = ReactorOf(ex);
    run.listener = &acceptor;
    settled();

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
            const Error err{"accept " + Endpoint(t->Listen.Addr, t->Listen.Port) + ": " + ErrorText(ec), ec.value()};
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
