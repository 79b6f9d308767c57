// Plain TCP streams: non-blocking calls on the socket, with Asio's reactor for the waits. Every send
// passes MSG_NOSIGNAL.
#include "tunnel/plain_stream.hpp"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>

#include "tunnel/readiness.hpp"

namespace ferri {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}

// Reads and writes are tried on the socket first and wait only when it is drained (or full): a
// read or write that can be done at once then costs its system call alone, where Asio's operation
// would also post its completion through the loop.
asio::awaitable<std::pair<std::error_code, std::size_t>> PlainStream::readSome(std::span<char> buf) {
    using Result = std::pair<std::error_code, std::size_t>;
    while (!buf.empty() && socket_.is_open()) {
        if (auto got = tryReadSome(buf)) co_return *got;
        if (auto ec = co_await AwaitDrained(reactor(), socket_, asio::socket_base::wait_read)) co_return Result{ec, 0};
    }
    // An empty buffer, or a closed socket: Asio gives the answer for either.
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
    if (ec == asio::error::eof) co_return Result{std::error_code{}, 0};
    co_return Result{ec, n};
}

asio::awaitable<std::error_code> PlainStream::writeAll(std::span<const char> buf) {
    while (!buf.empty()) {
        if (!socket_.is_open()) co_return asio::error::bad_descriptor;
        std::error_code ec;
        buf = buf.subspan(tryWrite(buf, ec));
        if (ec) co_return ec;
        if (buf.empty()) break;
        if (auto wec = co_await AwaitDrained(reactor(), socket_, asio::socket_base::wait_write)) co_return wec;
    }
    co_return std::error_code{};
}

std::optional<std::pair<std::error_code, std::size_t>> PlainStream::tryReadSome(std::span<char> buf) {
    if (buf.empty() || !socket_.is_open()) return std::nullopt;
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        shortRead_ = n > 0 && static_cast<std::size_t>(n) < buf.size();
        if (n >= 0) return std::pair{std::error_code{}, static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::nullopt;
        return std::pair{std::error_code(errno, std::system_category()), std::size_t{0}};
    }
}

std::size_t PlainStream::tryWrite(std::span<const char> buf, std::error_code& ec) {
    std::size_t done = 0;
    while (done < buf.size() && socket_.is_open()) {
        const ssize_t n =
            ::send(socket_.native_handle(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            if (errno != EAGAIN) ec = std::error_code(errno, std::system_category());
            break;
        }
    }
    return done;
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

bool PlainStream::drained() {
    if (!shortRead_ || !socket_.is_open()) return false;
    // Asked once per connection, and only of one that reads in small pieces.
    if (!watched_) watched_ = !WatchPeerEnd(reactor(), socket_);
    return watched_ && !PeerEndMayBeCollected(socket_);
}

void PlainStream::whenReadable(Wakeup wake) {
    // Follows idle(), whose peek met EAGAIN, or drained().
    WaitDrained(reactor(), socket_, asio::socket_base::wait_read,
                [this, wake = std::move(wake)](std::error_code ec) mutable {
                    if (!ec && !socket_.is_open()) ec = asio::error::bad_descriptor;
                    wake(ec);
                });
}

void PlainStream::close() {
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace ferri
