// Drained waits and adopted descriptors.
#include "tunnel/readiness.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <optional>

namespace ferri {

namespace readiness_detail {
template struct Reach<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Reach<RegisteredEvents, &asio::detail::epoll_reactor::descriptor_state::registered_events_>;
template struct Reach<TaskResult, &asio::detail::scheduler_operation::task_result_>;
}  // namespace readiness_detail

namespace {

using readiness_detail::SocketAccess;

// What Asio registers every socket with, plus the peer's end of stream and writability.
constexpr uint32_t kWatched = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET | EPOLLRDHUP;

}  // namespace

asio::detail::epoll_reactor& ReactorOf(const asio::any_io_executor& ex) {
    return asio::use_service<asio::detail::epoll_reactor>(asio::query(ex, asio::execution::context));
}

asio::awaitable<std::error_code> AwaitDrained(asio::detail::epoll_reactor& reactor, asio::ip::tcp::socket& s,
                                              asio::socket_base::wait_type what) {
    constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(kNoThrow), void(std::error_code)>(
        [&reactor, &s, what](auto handler) { WaitDrained(reactor, s, what, std::move(handler)); }, kNoThrow);
    co_return ec;
}

std::error_code WatchPeerEnd(asio::detail::epoll_reactor& reactor, asio::ip::tcp::socket& s) {
    auto& impl = SocketAccess::impl(s);
    auto* state = impl.reactor_data_;
    if (state == nullptr) return asio::error::bad_descriptor;
    uint32_t& registered = state->*get(readiness_detail::RegisteredEvents{});
    if ((registered & kWatched) == kWatched) return {};
    epoll_event ev{};
    ev.events = kWatched;
    ev.data.ptr = state;
    if (::epoll_ctl(reactor.*get(readiness_detail::EpollFd{}), EPOLL_CTL_MOD, impl.socket_, &ev) != 0) {
        return {errno, std::system_category()};
    }
    registered = kWatched;
    return {};
}

void WatchPeerEndWithNextWait(asio::ip::tcp::socket& s) {
    auto* state = SocketAccess::impl(s).reactor_data_;
    if (state != nullptr && (state->*get(readiness_detail::RegisteredEvents{})) != 0) {
        state->*get(readiness_detail::RegisteredEvents{}) |= EPOLLRDHUP;
    }
}

bool PeerEndMayBeCollected(asio::ip::tcp::socket& s) {
    auto* state = SocketAccess::impl(s).reactor_data_;
    if (state == nullptr || (state->*get(readiness_detail::RegisteredEvents{}) & EPOLLRDHUP) == 0) return true;
    // The events of the socket's last collection by the loop; the descriptor state derives from
    // Asio's operation privately, which only a C-style cast may convert.
    const auto* op = (const asio::detail::scheduler_operation*)state;
    return (op->*get(readiness_detail::TaskResult{}) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

std::error_code ShareListener(asio::detail::epoll_reactor& reactor, asio::ip::tcp::socket& s, bool on) {
    auto& impl = SocketAccess::impl(s);
    auto* state = impl.reactor_data_;
    if (state == nullptr) return asio::error::bad_descriptor;
    const int epfd = reactor.*get(readiness_detail::EpollFd{});
    if (!on) {
        if (::epoll_ctl(epfd, EPOLL_CTL_DEL, impl.socket_, nullptr) != 0 && errno != ENOENT) {
            return {errno, std::system_category()};
        }
        return {};
    }
    // Asio's own registration is replaced, never modified: EPOLL_CTL_MOD refuses EPOLLEXCLUSIVE, and
    // Asio modifies only for waits of its own, which the accept loop never makes.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = state;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, impl.socket_, &ev) == 0) return {};
    const bool replacing = errno == EEXIST && ::epoll_ctl(epfd, EPOLL_CTL_DEL, impl.socket_, nullptr) == 0;
    if (replacing && ::epoll_ctl(epfd, EPOLL_CTL_ADD, impl.socket_, &ev) == 0) return {};
    if (errno == EINVAL) {
        ev.events = EPOLLIN;
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, impl.socket_, &ev) == 0) return {};
    }
    const std::error_code ec(errno, std::system_category());
    if (replacing) {
        // Asio's registration back, so that its edge-triggered waits still work.
        ev.events = state->*get(readiness_detail::RegisteredEvents{});
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, impl.socket_, &ev);
    }
    return ec;
}

namespace {

// The events of the socket's last collection by its loop, or nothing when it has no reactor state.
std::optional<uint32_t> lastCollected(asio::ip::tcp::socket& s) {
    auto* state = SocketAccess::impl(s).reactor_data_;
    if (state == nullptr) return std::nullopt;
    // The descriptor state derives from Asio's operation privately, which only a C-style cast may
    // convert.
    const auto* op = (const asio::detail::scheduler_operation*)state;
    return op->*get(readiness_detail::TaskResult{});
}

}  // namespace

bool NothingToReadCollected(asio::ip::tcp::socket& s) {
    auto* state = SocketAccess::impl(s).reactor_data_;
    if (state == nullptr || (state->*get(readiness_detail::RegisteredEvents{}) & EPOLLRDHUP) == 0) return false;
    const auto events = lastCollected(s);
    return events && (*events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

bool ErrorCollected(asio::ip::tcp::socket& s) {
    const auto events = lastCollected(s);
    return !events || (*events & (EPOLLHUP | EPOLLERR)) != 0;
}

asio::ip::tcp::socket AdoptSocket(const asio::any_io_executor& loop, const asio::ip::tcp& protocol, int fd,
                                  std::error_code& ec) {
    asio::ip::tcp::socket s(loop);
    s.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return s;
    }
    auto& impl = readiness_detail::SocketAccess::impl(s);
    impl.state_ &= static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
    impl.state_ |= asio::detail::socket_ops::internal_non_blocking;
    return s;
}

}  // namespace ferri
