// The plain TCP variant of Stream.
#pragma once

#include <asio.hpp>
#include <memory>

#include "tunnel/stream.hpp"

namespace ferri {

class PlainStream final : public Stream {
  public:
    explicit PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(std::span<char> buf) override;
    asio::awaitable<std::error_code> writeAll(std::span<const char> buf) override;
    std::optional<std::pair<std::error_code, std::size_t>> tryReadSome(std::span<char> buf) override;
    std::size_t tryWrite(std::span<const char> buf, std::error_code& ec) override;
    asio::awaitable<std::error_code> shutdownWrite() override;
    asio::awaitable<std::error_code> waitReadable() override;
    bool idle() override;
    bool drained() override;
    void whenReadable(Wakeup wake) override;
    void close() override;
    asio::ip::tcp::socket& socket() override { return socket_; }
    bool plain() const override { return true; }

  private:
    asio::detail::epoll_reactor& reactor();

    asio::ip::tcp::socket socket_;
    asio::detail::epoll_reactor* reactor_ = nullptr;  // the loop's, taken on the first wait
    bool shortRead_ = false;                          // the last read returned less than asked
    bool watched_ = false;                            // the socket reports the peer's end of stream
};

inline std::unique_ptr<Stream> MakePlainStream(asio::ip::tcp::socket socket) {
    return std::make_unique<PlainStream>(std::move(socket));
}

}  // namespace ferri
