// The tunnel task: connect-side check, listener, accept loop.
#include "tunnel/listener.hpp"

#include <fcntl.h>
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
#include "tunnel/routed.hpp"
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
    // Each accept loop's socket belongs to its own loop. Its wait ends; the loop then takes the
    // clients the kernel has queued already, and closes its descriptor once the queue is empty.
    for (std::size_t i = 0; i < accepting.size(); ++i) {
        asio::post(accepting[i], [this, i] {
            if (listeners[i] != nullptr) {
                std::error_code ec;
                listeners[i]->cancel(ec);
            }
        });
    }
    gate.wake();
}

namespace {
std::atomic<int> gAcceptLoops{0};
}  // namespace

int AcceptLoopsRunning() { return gAcceptLoops.load(); }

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

namespace {

// One worker's accept loop: waits on the listening socket in its own loop's epoll (exclusively,
// level-triggered: ShareListener) and serves the clients it accepts on that loop, so no client
// crosses to another thread. One accept4 per report of the listener: the next client waiting, if
// any, is reported at the loop's next epoll_wait, which the loop makes anyway.
asio::awaitable<void> acceptLoop(RunningTunnel& run, std::size_t worker, tcp::socket acceptor, tcp protocol, bool mono,
                                 std::size_t index) {
    const auto ex = co_await asio::this_coro::executor;
    if (run.stopped) co_return;
    gAcceptLoops.fetch_add(1);
    asio::detail::epoll_reactor& reactor = ReactorOf(ex);
    // Edge-triggered, as Asio registered it, when the kernel refuses ours: the backlog is then
    // drained to EAGAIN before each wait.
    const bool level = !ShareListener(reactor, acceptor, true);
    bool listening = true;
    const auto listen = [&](bool on) {
        if (!level || listening == on) return true;
        if (ShareListener(reactor, acceptor, on)) return false;
        listening = on;
        return true;
    };
    run.listeners[worker] = &acceptor;
    const std::shared_ptr<const Tunnel> shown = run.record.load();  // its label and endpoint stay
    PublishedCopy<const Tunnel> record;
    PublishedCopy<ServerTls> serverTls;
    PublishedCopy<balance::Pool> pool;

    asio::steady_timer pauseTimer(ex);
    for (unsigned inARow = 0;; ++inARow) {
        // Once the listener is to close, the clients already in the kernel's queue are taken
        // without a wait (within the limit, as pairs end), so that none is reset by the close.
        const bool last = run.stopped.load();
        // Clients taken without a wait in between (while a limit episode is on, or edge-triggered)
        // let the loop's other tasks run every so often.
        if (inARow == kAcceptBurst) {
            inARow = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
        // At the tunnel's limit, clients wait in the kernel's backlog until a pair ends; this loop's
        // epoll stops reporting them meanwhile, and other loops are woken for them instead.
        // A shared endpoint's limits are its routes', known once a client's ClientHello has been read.
        if (!run.shared && run.gate.full()) {
            listen(false);
            co_await run.gate.admit(worker);
            continue;
        }
        bool failed = !listen(true);
        // After a dial found no descriptor: accept only with one to spare for the client's dial.
        const int spare = !failed && DescriptorsShort() ? ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0) : -2;
        int fd = failed || spare == -1
                     ? -1
                     : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (spare >= 0) {
            const int e = errno;
            ::close(spare);
            errno = e;
            if (fd >= 0) DescriptorsSpared();
        }
        std::error_code ec;
        if (fd < 0 && !failed) {
            if (errno == EINTR || errno == ECONNABORTED) continue;  // that client has gone already
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                run.gate.backlogEmpty();
                if (last) break;
                // Drained: the next client is reported (level-triggered) or raises a new edge.
                co_await AwaitDrained(reactor, acceptor, asio::socket_base::wait_read);
                inARow = 0;
                continue;
            }
            ec.assign(errno, std::system_category());
        }
        // Registered with this loop: the connection runs where it was accepted.
        tcp::socket client = fd < 0 ? tcp::socket(ex) : AdoptSocket(ex, protocol, fd, ec);
        if ((ec || failed) && run.stopped) break;
        if (ec || failed) {
            if (ec) {
                const Error err{"accept " + SideEndpoint(shown->Listen.Addr, shown->Listen.Port) + ": " + ErrorText(ec),
                                ec.value()};
                CheckError(&err, false, kWarn, mono, "Failed to build connect from client: %s.", Name(*shown));
                observe::AcceptFailed(index);
            }
            // The clients left waiting would be reported at every turn of the loop meanwhile.
            listen(false);
            // One back-off for the tunnel: each failure, on whichever loop, doubles it.
            const auto pause = NextAcceptPause(std::chrono::milliseconds(run.acceptPause.load()));
            run.acceptPause.store(pause.count());
            pauseTimer.expires_after(pause);
            co_await pauseTimer.async_wait(kNoThrow);
            continue;
        }
        if (run.acceptPause.load(std::memory_order_relaxed) != 0) run.acceptPause.store(0);
        if (run.shared) {
            asio::co_spawn(ex, routeConn(std::move(client), run.shared, mono), Rethrow);
            continue;
        }
        observe::Accepted(index);
        asio::co_spawn(ex,
                       handleConn(std::move(client), record.get(run.record), serverTls.get(run.serverTls),
                                  PairTicket(&run.gate), mono, index, pool.get(run.pool)),
                       Rethrow);
        // While a limit episode is on, the backlog is worked off to EAGAIN, which ends it.
        if (level && !last && !run.gate.limiting()) {
            co_await AwaitDrained(reactor, acceptor, asio::socket_base::wait_read);
            inARow = 0;
        }
    }
    run.listeners[worker] = nullptr;
    gAcceptLoops.fetch_sub(1);
}

// A tunnel's checks and listener settings before it takes clients; false (reported) when it is down.
bool prepareTunnel(RunningTunnel& run, bool mono) {
    // One read-only copy per tunnel, shared by its connection tasks: nothing writes a record once
    // the tasks run. A reload replaces the copy new connections get.
    const std::shared_ptr<const Tunnel> t = run.record.load();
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
            return false;
        }
        run.serverTls = std::move(*built);
    }
    return true;
}

}  // namespace

asio::awaitable<void> initTunnel(RunningTunnel& run, const Engine& engine, std::size_t first, bool mono,
                                 std::size_t index) {
    const std::shared_ptr<const Tunnel> t = run.record.load();
    // A shared endpoint's tunnels all start here, each with its own settings; the listener is one.
    std::vector<RunningTunnel*> members{&run};
    if (run.shared) members = run.shared->routes;
    bool anyUp = false;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const bool up = prepareTunnel(*members[k], mono);
        if (run.shared) run.shared->up[k] = up;
        anyUp = anyUp || up;
    }
    if (!anyUp) co_return;
    const auto allDown = [&](const Error& err) {
        for (std::size_t k = 0; k < members.size(); ++k) {
            if (!run.shared || run.shared->up[k]) tunnelDown(*members[k], *members[k]->record.load(), err, mono);
        }
    };
    auto listener = co_await OpenListener(t->Listen);
    if (!listener) {
        allDown(listener.error());
        co_return;
    }
    // The tunnels of the listener have it open now, or closed already by a stop or a reload that
    // came while it opened. Those a reload adds do not count towards the start's readiness.
    const auto opened = [&](RunningTunnel::State state) {
        for (std::size_t k = 0; k < members.size(); ++k) {
            if (run.shared && !run.shared->up[k]) continue;
            members[k]->state.store(state);
            if (!members[k]->reloaded) settled();
        }
        if (onTunnelState != nullptr) onTunnelState();
    };
    if (run.stopped) {  // stopped while the listener opened: it closes here
        opened(RunningTunnel::kClosed);
        co_return;
    }
    // Every accept loop has a descriptor of its own for the one listening socket, so that each
    // closes its own on its loop; the kernel still sees one listener and one backlog.
    std::error_code openEc;
    const tcp protocol = IsUnixAddress(t->Listen.Addr) ? tcp::v4() : listener->local_endpoint(openEc).protocol();
    std::vector<tcp::socket> acceptors;
    if (!openEc) {
        const int fd = listener->release(openEc);
        if (!openEc) {
            acceptors.emplace_back(engine.loop(first));
            acceptors.back().assign(protocol, fd, openEc);
            if (openEc) ::close(fd);
        }
    }
    if (openEc) {
        allDown(listenError(t->Listen, ErrorText(openEc), openEc.value()));
        co_return;
    }
    // A loop without a descriptor (none left) or without its reactor's consent just does not accept.
    for (std::size_t i = 1; i < engine.size(); ++i) {
        const int dup = ::fcntl(acceptors.front().native_handle(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) break;
        tcp::socket s(engine.loop(first + i));
        std::error_code ec;
        s.assign(protocol, dup, ec);
        if (ec) {
            ::close(dup);
            break;
        }
        acceptors.push_back(std::move(s));
    }
    run.listeners.assign(acceptors.size(), nullptr);
    for (std::size_t i = 0; i < acceptors.size(); ++i) run.accepting.push_back(engine.loop(first + i).get_executor());
    run.gate.bind(run.accepting);
    opened(RunningTunnel::kOpen);
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
        asio::co_spawn(run.accepting[i], acceptLoop(run, i, std::move(acceptors[i]), protocol, mono, index), Rethrow);
    }
}

}  // namespace ferri
