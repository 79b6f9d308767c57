// A connection as a byte stream: plain TCP, or TLS over the same socket. The relay sees only this.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

namespace ferri {

class Stream {
  public:
    virtual ~Stream() = default;

    // Reads at least one byte; (no error, 0) is a clean end of stream.
    virtual asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(std::span<char> buf) = 0;
    // Writes every byte or fails.
    virtual asio::awaitable<std::error_code> writeAll(std::span<const char> buf) = 0;
    // Ends this side's sending half cleanly (TLS: close_notify, then shutdown(SHUT_WR)).
    virtual asio::awaitable<std::error_code> shutdownWrite() = 0;
    // Completes when a read would make progress (bytes, end of stream, error) without taking a buffer.
    // A socket wait sees the socket only: bytes already decoded and buffered inside the stream
    // must be looked for before waiting.
    virtual asio::awaitable<std::error_code> waitReadable() = 0;
    // Closes the socket; a read or write in progress fails at once. Safe to call twice.
    virtual void close() = 0;

    virtual asio::ip::tcp::socket& socket() = 0;
    // True for plain TCP: two plain streams may be joined by splice(2).
    virtual bool plain() const = 0;
};

}  // namespace ferri
