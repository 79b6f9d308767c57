// PROXY headers on sockets: the one a client sends first on an "accept-proxy" listener, and the
// one the dialer sends a backend on a "proxy-protocol" connect side.
#pragma once

#include <asio.hpp>
#include <chrono>

#include "config/model.hpp"
#include "proxy/proxy_protocol.hpp"
#include "sys/error.hpp"

namespace ferri {

// The time a client has to send its whole PROXY header: the listener's "handshake-timeout", or ten
// seconds when that sets no limit.
std::chrono::nanoseconds ProxyHeaderLimit(const TCPListen& listen);

// Reads the client's PROXY header within limit, consuming exactly its bytes and none of what
// follows. Fails on an invalid header, an end of stream or error first, and after the limit; an end
// of stream or reset before any byte (a balancer's health check) fails with sys ENODATA.
asio::awaitable<Result<ProxyInfo>> ReadProxyHeader(asio::ip::tcp::socket& client, std::chrono::nanoseconds limit);

// Whether the client's address lies within one of the "accept-proxy-from" prefixes (an IPv4-mapped
// address as the IPv4 address it carries). Parses the texts again: they were checked when the
// configuration was read, and the parse allocates nothing.
bool ProxySourceAllowed(const asio::ip::tcp::socket& client, const List<std::string>& sources);

// Every connection an "accept-proxy" listener closes for want of a valid header passes here once.
void ProxyHeaderRejected(const Tunnel& tunnel, const Error& why);

// The connection's own endpoints: the peer as the source, the local end as the destination.
ProxyInfo SocketAddresses(const asio::ip::tcp::socket& socket);

// Writes the header for info to a freshly connected backend socket.
asio::awaitable<std::error_code> WriteProxyHeader(asio::ip::tcp::socket& backend, ProxyHeaderVersion version,
                                                  const ProxyInfo& info);

}  // namespace ferri
