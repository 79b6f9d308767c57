// The tunnel task: connect-side check, listener, accept loop.
#include "tunnel/listener.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <string>

#include "console/status.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/tls_stream.hpp"

namespace ferri {

std::atomic<int> activeTunnels{0};

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;

Error listenError(const TCPListen& l, const std::string& text, int sys = 0) {
    return Error{"listen " + Endpoint(l.Addr, l.Port) + ": " + text, sys};
}

std::error_code bindAndListen(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack) {
    std::error_code ec;
    a.open(ep.protocol(), ec);
    if (ec) return ec;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        a.close(ignored);
    }
    return ec;
}

void tunnelDown(const Tunnel& t, const Error& err, bool mono) {
    CheckError(&err, false, kWarn, mono, "Failed to start tunnel: %s.", Name(t));
    if (activeTunnels.fetch_sub(1) == 1) OutputError(true, kExitRun, mono, "No tunnels were activated.");
}

}  // namespace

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
    if (l.Addr.empty()) {
        ec = bindAndListen(a, {tcp::v6(), port}, true);
        // Without IPv6 in the kernel, the IPv4 wildcard is every local address.
        if (ec == asio::error::address_family_not_supported) ec = bindAndListen(a, {tcp::v4(), port}, false);
    } else if (auto addr = asio::ip::make_address(l.Addr, ec); !ec) {
        ec = bindAndListen(a, {addr, port}, false);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(
            l.Addr, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, kNoThrow);
        if (rec) co_return Err(listenError(l, "lookup " + l.Addr + ": " + ErrorText(rec), rec.value()));
        ec = asio::error::host_not_found;
        for (const auto& entry : found) {
            ec = bindAndListen(a, entry.endpoint(), false);
            if (!ec) break;
        }
    }
    if (ec) co_return Err(listenError(l, ErrorText(ec), ec.value()));
    co_return std::move(a);
}

asio::awaitable<void> initTunnel(Tunnel tunnel, const Engine& engine, std::size_t first, bool mono) {
    // One read-only copy per tunnel, shared by its connection tasks: nothing writes a record once
    // the tasks run.
    auto t = std::make_shared<const Tunnel>(std::move(tunnel));
    if (t->Connect.ConnectTLS) {
        CheckError(CheckConnectCustom(*t), true, kExitConfig, mono, "Tunnel %s connect settings is invalid.", Name(*t));
    }
    std::shared_ptr<ServerTls> serverTls;
    if (!t->Listen.Certs.empty()) {
        auto built = BuildServerTls(t, mono);
        if (!built) {
            tunnelDown(*t, built.error(), mono);
            co_return;
        }
        serverTls = std::move(*built);
    }
    auto listener = co_await OpenListener(t->Listen);
    if (!listener) {
        tunnelDown(*t, listener.error(), mono);
        co_return;
    }
    tcp::acceptor& acceptor = *listener;

    asio::steady_timer pauseTimer(co_await asio::this_coro::executor);
    std::chrono::milliseconds pause{0};
    std::size_t next = first;
    for (;;) {
        asio::io_context& target = engine.loop(next++);
        // Accepting straight onto the target loop: the connection never touches this thread again.
        auto [ec, client] = co_await acceptor.async_accept(asio::any_io_executor(target.get_executor()), kNoThrow);
        if (ec) {
            const Error err{"accept " + Endpoint(t->Listen.Addr, t->Listen.Port) + ": " + ErrorText(ec), ec.value()};
            CheckError(&err, false, kWarn, mono, "Failed to build connect from client: %s.", Name(*t));
            pause = NextAcceptPause(pause);
            pauseTimer.expires_after(pause);
            co_await pauseTimer.async_wait(kNoThrow);
            continue;
        }
        pause = std::chrono::milliseconds{0};
        asio::co_spawn(target, handleConn(std::move(client), t, serverTls, mono), Rethrow);
    }
}

}  // namespace ferri
