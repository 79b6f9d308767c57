// Reading and writing PROXY headers on the engine's non-blocking sockets.
#include "tunnel/proxy_header.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <vector>

#include "sys/unix_socket.hpp"
#include "tls/identity.hpp"
#include "tunnel/engine.hpp"

namespace ferri {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// The header's limit on a listener whose handshakes have none: a client must not hold a
// connection for ever before it has even said who it is.
constexpr std::chrono::seconds kUnlimitedHandshakeHeaderLimit{10};

ProxyEndpoint endpointOf(const asio::ip::tcp::endpoint& ep) {
    ProxyEndpoint out;
    out.port = ep.port();
    const asio::ip::address a = ep.address();
    if (a.is_v6()) {
        out.v6 = true;
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.addr.begin());
    } else {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.addr.begin());
    }
    return out;
}

// Peeks at what has arrived and consumes only bytes the parser counts as header: everything
// peeked while the header is incomplete, exactly its length once it is whole.
asio::awaitable<Result<ProxyInfo>> readUnbounded(asio::ip::tcp::socket& sock) {
    const int fd = sock.native_handle();
    std::vector<uint8_t> got;
    uint8_t peeked[512];
    for (;;) {
        const std::size_t want = std::min(sizeof peeked, kProxyV2MaxLength - got.size());
        const ssize_t n = ::recv(fd, peeked, want, MSG_PEEK);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (got.empty() && errno == ECONNRESET)
                co_return Err(Error{"PROXY header: reset before any byte", ENODATA});
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return Err(Error{"PROXY header: " + ErrnoText(errno), errno});
            auto [ec] = co_await sock.async_wait(asio::socket_base::wait_read, kNoThrow);
            if (ec) co_return Err(Error{"PROXY header: " + ErrorText(ec), ec.value()});
            continue;
        }
        if (n == 0 && got.empty()) co_return Err(Error{"PROXY header: connection closed before any byte", ENODATA});
        if (n == 0) co_return Err(Error{"PROXY header: connection closed before its end"});
        const std::size_t before = got.size();
        got.insert(got.end(), peeked, peeked + n);
        const ProxyParse p = ParseProxyHeader(got);
        if (p.status == ProxyParse::Status::Invalid) co_return Err(Error{std::string("PROXY header: ") + p.reason});
        const std::size_t take = p.status == ProxyParse::Status::Complete ? p.length - before : std::size_t(n);
        // The bytes were there to peek at, so this takes them all at once.
        ssize_t r;
        do {
            r = ::recv(fd, peeked, take, 0);
        } while (r < 0 && errno == EINTR);
        if (r != static_cast<ssize_t>(take)) co_return Err(Error{"PROXY header: read failed", r < 0 ? errno : 0});
        if (p.status == ProxyParse::Status::Complete) co_return p.info;
    }
}

}  // namespace

std::chrono::nanoseconds ProxyHeaderLimit(const TCPListen& listen) {
    const int32_t seconds = HandshakeTimeoutOf(listen);
    if (seconds == 0) return kUnlimitedHandshakeHeaderLimit;
    return std::chrono::seconds(seconds);
}

asio::awaitable<Result<ProxyInfo>> ReadProxyHeader(asio::ip::tcp::socket& client, std::chrono::nanoseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto first = co_await (readUnbounded(client) || timer.async_wait(kNoThrow));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return Err(Error{"PROXY header: timed out", ETIMEDOUT});
}

void ProxyHeaderRejected(const Tunnel&, const Error&) {
    // The one place where such a connection is accounted for. Nothing is printed: a stream of
    // bad connections must not flood the log.
}

ProxyInfo SocketAddresses(const asio::ip::tcp::socket& socket) {
    // A Unix client has no address to carry: the header says so (v2 LOCAL, v1 UNKNOWN).
    if (IsUnixSocket(const_cast<asio::ip::tcp::socket&>(socket).native_handle())) return {};
    std::error_code e1, e2;
    const auto remote = socket.remote_endpoint(e1);
    const auto local = socket.local_endpoint(e2);
    if (e1 || e2) return {};
    return {true, endpointOf(remote), endpointOf(local)};
}

asio::awaitable<std::error_code> WriteProxyHeader(asio::ip::tcp::socket& backend, ProxyHeaderVersion version,
                                                  const ProxyInfo& info) {
    const auto v = version == ProxyHeaderVersion::V1 ? ProxyVersion::V1 : ProxyVersion::V2;
    // Without addresses (a Unix client) there is nobody to name: the header says the connection is
    // our own (v2 LOCAL, v1 UNKNOWN).
    const std::string header = info.hasAddresses ? EncodeProxyHeader(v, info) : EncodeProxyLocal(v);
    auto [ec, n] = co_await asio::async_write(backend, asio::buffer(header), kNoThrow);
    co_return ec;
}

bool ProxySourceAllowed(const asio::ip::tcp::socket& client, const List<std::string>& sources) {
    // Addresses and prefixes cannot match a Unix client, which has none.
    if (IsUnixSocket(const_cast<asio::ip::tcp::socket&>(client).native_handle())) return false;
    std::error_code ec;
    const auto peer = client.remote_endpoint(ec);
    if (ec) return false;
    const auto addr = peer.address();
    std::string_view raw;
    asio::ip::address_v4::bytes_type v4;
    asio::ip::address_v6::bytes_type v6;
    if (addr.is_v4()) {
        v4 = addr.to_v4().to_bytes();
        raw = std::string_view(reinterpret_cast<const char*>(v4.data()), v4.size());
    } else {
        v6 = addr.to_v6().to_bytes();
        raw = std::string_view(reinterpret_cast<const char*>(v6.data()), v6.size());
    }
    for (const auto& text : sources) {
        auto prefix = ParseAddressPrefix(text);
        if (prefix && AddressMatches(*prefix, raw)) return true;
    }
    return false;
}

}  // namespace ferri
