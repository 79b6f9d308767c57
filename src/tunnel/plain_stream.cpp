// Plain TCP streams: Asio's socket operations, which send with MSG_NOSIGNAL on Linux.
#include "tunnel/plain_stream.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace ferri {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> PlainStream::readSome(std::span<char> buf) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
    if (ec == asio::error::eof) co_return std::pair<std::error_code, std::size_t>{std::error_code{}, 0};
    co_return std::pair<std::error_code, std::size_t>{ec, n};
}

asio::awaitable<std::error_code> PlainStream::writeAll(std::span<const char> buf) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), kNoThrow);
    if (!ec && n != buf.size()) ec = asio::error::broken_pipe;
    co_return ec;
}

asio::awaitable<std::error_code> PlainStream::shutdownWrite() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ec;
}

asio::awaitable<std::error_code> PlainStream::waitReadable() {
    // Asio re-arms the descriptor for every wait (EPOLL_CTL_MOD), which reports readiness that is
    // already there, so bytes that arrived before the wait are not missed.
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
    if (!ec && !socket_.is_open()) ec = asio::error::bad_descriptor;
    co_return ec;
}

bool PlainStream::idle() {
    // No bytes queued. An end of stream or an error reads as none too, and the wait reports it.
    std::error_code ec;
    return socket_.available(ec) == 0 && !ec;
}

void PlainStream::whenReadable(Wakeup wake) {
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [this, wake = std::move(wake)](std::error_code ec) mutable {
        if (!ec && !socket_.is_open()) ec = asio::error::bad_descriptor;
        wake(ec);
    });
}

void PlainStream::close() {
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace ferri
