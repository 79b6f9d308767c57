// The backend dial and the connection task around it.
#include "tunnel/dialer.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <variant>

#include "console/status.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/plain_stream.hpp"
#include "tunnel/relay.hpp"

namespace ferri {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using StreamResult = Result<std::unique_ptr<Stream>>;

Error dialError(const TCPConnect& c, const std::string& text, int sys = 0) {
    return Error{"connect " + Endpoint(c.Addr, c.Port) + ": " + text, sys};
}

asio::awaitable<StreamResult> dialUnbounded(std::shared_ptr<const Tunnel> tunnel, bool mono) {
    const TCPConnect& c = tunnel->Connect;
    if (c.Port < 0 || c.Port > 65535) co_return Err(dialError(c, "invalid port"));
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    // An empty host means this machine, as for a listener.
    auto addr = asio::ip::make_address(c.Addr.empty() ? std::string("127.0.0.1") : c.Addr, ec);
    if (!ec) {
        auto [cec] = co_await sock.async_connect({addr, static_cast<unsigned short>(c.Port)}, kNoThrow);
        ec = cec;
    } else {
        asio::ip::tcp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(c.Addr, std::to_string(c.Port),
                                                            asio::ip::tcp::resolver::numeric_service, kNoThrow);
        if (rec) co_return Err(dialError(c, "lookup " + c.Addr + ": " + ErrorText(rec), rec.value()));
        auto [cec, ep] = co_await asio::async_connect(sock, found, kNoThrow);
        ec = cec;
    }
    if (ec) co_return Err(dialError(c, ErrorText(ec), ec.value()));
    if (!c.ConnectTLS) co_return MakePlainStream(std::move(sock));
    co_return co_await TlsClientHandshake(std::move(sock), std::move(tunnel), mono);
}

}  // namespace

std::optional<std::chrono::nanoseconds> DialLimit(int32_t seconds) {
    if (seconds == 0) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds) * 1'000'000'000LL);
}

asio::awaitable<StreamResult> DialBackend(std::shared_ptr<const Tunnel> tunnel, bool mono) {
    using namespace asio::experimental::awaitable_operators;
    const TCPConnect& c = tunnel->Connect;
    auto limit = DialLimit(c.Timeout);
    if (!limit) co_return co_await dialUnbounded(std::move(tunnel), mono);
    const Error timedOut = dialError(c, fmt::format("timed out after {} s", c.Timeout), ETIMEDOUT);
    if (limit->count() <= 0) co_return Err(timedOut);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(*limit);
    // Whichever ends first cancels the other: a connect or handshake still waiting on the socket
    // fails with "operation aborted" and its socket is closed.
    auto first = co_await (dialUnbounded(std::move(tunnel), mono) || timer.async_wait(kNoThrow));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return Err(timedOut);
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const Tunnel> tunnel,
                                 std::shared_ptr<ServerTls> serverTls, bool mono) {
    auto backend = co_await DialBackend(tunnel, mono);
    if (!backend) {
        CheckError(ErrorOf(backend), false, kWarn, mono, "Failed to dial to backend server: %s.", Name(*tunnel));
        std::error_code ec;
        client.close(ec);
        co_return;
    }
    std::unique_ptr<Stream> in =
        serverTls ? MakeServerStream(std::move(client), std::move(serverTls)) : MakePlainStream(std::move(client));
    if (!in) co_return;  // the backend stream closes as it goes out of scope
    pipeAndClose(std::move(in), std::move(*backend));
}

}  // namespace ferri
