// Plain TCP streams: Asio's socket operations, which send with MSG_NOSIGNAL on Linux.
#include "tunnel/plain_stream.hpp"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>

#include "tunnel/readiness.hpp"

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

// What a read would meet now, without taking anything: 1 for bytes, 0 for the end of the stream,
// -1 with errno for an error, or with EAGAIN when the socket is drained.
static ssize_t peekOne(asio::ip::tcp::socket& s) {
    if (!s.is_open()) {
        errno = EBADF;
        return -1;
    }
    char byte;
    ssize_t n;
    do {
        n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

asio::detail::epoll_reactor& PlainStream::reactor() {
    if (reactor_ == nullptr) reactor_ = &ReactorOf(socket_.get_executor());
    return *reactor_;
}

asio::awaitable<std::error_code> PlainStream::waitReadable() {
    if (peekOne(socket_) >= 0 || errno != EAGAIN) co_return std::error_code{};
    // The peek met EAGAIN: any later byte, end of stream or error raises a new edge.
    auto ec = co_await AwaitDrained(reactor(), socket_, asio::socket_base::wait_read);
    if (!ec && !socket_.is_open()) ec = asio::error::bad_descriptor;
    co_return ec;
}

bool PlainStream::idle() { return peekOne(socket_) < 0 && errno == EAGAIN; }

void PlainStream::whenReadable(Wakeup wake) {
    // Follows idle(), whose peek met EAGAIN.
    WaitDrained(reactor(), socket_, asio::socket_base::wait_read, [this, wake = std::move(wake)](std::error_code ec) mutable {
        if (!ec && !socket_.is_open()) ec = asio::error::bad_descriptor;
        wake(ec);
    });
}

void PlainStream::close() {
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace ferri
