// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "tunnel/tls_stream.hpp"

namespace ferri {
struct ServerTls {};
std::optional<Error> CheckConnectCustom(const Tunnel&) { return std::nullopt; }
Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel>, bool) {
    return Err({"TLS listeners are not available yet"});
}
std::unique_ptr<Stream> MakeServerStream(asio::ip::tcp::socket, std::shared_ptr<ServerTls>) { return nullptr; }
asio::awaitable<Result<std::unique_ptr<Stream>>> TlsClientHandshake(asio::ip::tcp::socket, std::shared_ptr<const Tunnel>,
                                                                    bool) {
    co_return Err({"TLS backends are not available yet"});
}
}  // namespace ferri
