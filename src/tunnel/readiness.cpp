// Drained waits and adopted descriptors.
#include "tunnel/readiness.hpp"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>

namespace ferri {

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
