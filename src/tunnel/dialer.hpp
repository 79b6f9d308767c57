// One connection task: dial the backend within the tunnel's time limit, then hand both to the relay.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/model.hpp"
#include "observe/counters.hpp"
#include "proxy/proxy_protocol.hpp"
#include "sys/error.hpp"
#include "tunnel/balance.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/stream.hpp"
#include "tunnel/tls_stream.hpp"

namespace ferri {

// The dial limit of a tunnel's "timeout": none for 0, otherwise seconds as 64-bit nanoseconds
// (no 32-bit value overflows); a negative limit has already passed.
std::optional<std::chrono::nanoseconds> DialLimit(int32_t seconds);

// Which server a dial goes to: the connect side's own address unless `host` is set (one of several
// servers, see tunnel/balance.hpp). A health check sends no PROXY header, and without a "timeout"
// has kCheckTimeout seconds.
struct DialTarget {
    const std::string* host = nullptr;
    int32_t port = 0;
    bool check = false;
    const asio::ip::address* address = nullptr;  // the host, when already parsed as an IP address
};
constexpr int32_t kCheckTimeout = 10;

// Resolves, connects, sends a connect side's PROXY header for client and (for a TLS connect side)
// completes the handshake, all within the limit. Runs on the calling coroutine's executor. When the
// backend's TLS handshake fails (or runs out of time), its reason goes to `failure` when given.
asio::awaitable<Result<std::unique_ptr<Stream>>> DialBackend(std::shared_ptr<const Tunnel> tunnel, bool mono,
                                                             ProxyInfo client = {},
                                                             std::optional<observe::Failure>* failure = nullptr,
                                                             DialTarget to = {});

// The clock of server health, in milliseconds.
int64_t BalanceNowMs();

// Notes a dial's (or a check's) outcome for one of a tunnel's servers, with the status line of a
// server going down, coming back up, or being the last to go down.
void NoteServer(const Tunnel& tunnel, const balance::Pool& pool, balance::Server& server, bool ok, bool mono,
                bool check = false);

// Which sides of a tunnel have TCP keep-alive or a user time-out (PairLimits::timers).
uint8_t TimerBits(const Tunnel& t);

// "address:port" of a connected socket, an IPv4 client of a dual-stack listener as IPv4; a Unix
// client as "unix" or with its credentials ("unix:pid=N,uid=U"); empty when it has no peer.
std::string PeerText(const asio::ip::tcp::socket& sock);

// Body of every connection task. On an "accept-proxy" listener the client's PROXY header comes
// first (a connection without a valid one is closed and counted as a failed set-up). On a TLS
// listener (serverTls set) the client's handshake comes next, before the dial, within the listener's
// "handshake-timeout": a client that fails it or runs out of time is closed without a backend
// connection, and only its handshake failure is reported. A failed dial is warned about with the
// tunnel label and closes the client; otherwise the pair goes to the relay, carrying its ticket of
// the tunnel's gate. `index` is the tunnel's position, under which its connections are counted.
// With a pool of several servers, a failed dial tries the next one the pool chooses (each failure
// warned about), and the pair holds its server's live count. `carried` is a PROXY header already
// read off the socket (a shared endpoint reads it before the ClientHello).
asio::awaitable<void> handleConn(asio::ip::tcp::socket client, std::shared_ptr<const Tunnel> tunnel,
                                 std::shared_ptr<ServerTls> serverTls, PairTicket ticket, bool mono,
                                 std::size_t index = 0, std::shared_ptr<balance::Pool> pool = nullptr,
                                 std::optional<ProxyInfo> carried = std::nullopt);

}  // namespace ferri
