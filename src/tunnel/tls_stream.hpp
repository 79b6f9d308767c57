// TLS streams for the engine: the listener's settings built once per tunnel, the backend's per
// connection, and the TLS variant of Stream.
#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>

#include "config/model.hpp"
#include "sys/error.hpp"
#include "tls/ticket_keys.hpp"
#include "tunnel/stream.hpp"

namespace ferri {

// The listener's TLS settings (server certificates, client policy, CA pool, pinning, custom).
struct ServerTls;

// Validates the connect side's custom string against client settings that are thrown away.
std::optional<Error> CheckConnectCustom(const Tunnel& tunnel);

// Builds the listener's settings once per tunnel. Warns per failed certificate entry; aborts
// (exit 2) on an invalid custom string; fails when no certificate could be loaded. Session tickets
// use ticketKeys when given (the "ticket-keys" file), else keys that rotate.
Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel> tunnel, bool mono,
                                                  std::shared_ptr<TicketKeys> ticketKeys = nullptr);

// Wraps an accepted socket; the server handshake runs on the first read or write.
std::unique_ptr<Stream> MakeServerStream(asio::ip::tcp::socket socket, std::shared_ptr<ServerTls> tls);

// Builds the backend's TLS settings for this connection (printing their warnings), wraps the
// connected socket and completes the client handshake. The caller bounds it in time. A failed
// handshake's reason goes to `failure` when given. `host` is the server dialled when it is not the
// connect side's own address (see PrepareClientSsl).
asio::awaitable<Result<std::unique_ptr<Stream>>> TlsClientHandshake(asio::ip::tcp::socket socket,
                                                                    std::shared_ptr<const Tunnel> tunnel, bool mono,
                                                                    std::optional<observe::Failure>* failure = nullptr,
                                                                    std::string host = {});

}  // namespace ferri
