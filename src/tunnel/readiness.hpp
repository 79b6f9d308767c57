// Socket readiness without the system calls Asio spends on every wait, for the plain path.
//
// Asio registers a socket with its loop's epoll once, edge-triggered for reading, and re-arms the
// registration (EPOLL_CTL_MOD) for every async_wait so that readiness already there is reported
// again. A caller that has just seen EAGAIN or a short read knows better: the socket was drained,
// so any later byte (or space, or error) raises a new edge. Its wait can be queued on the
// descriptor without touching the kernel; WaitDrained does that with the reactor Asio already runs.
// This leans on Asio's epoll reactor (libasio-dev 1.22), which the static_assert below pins down.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <utility>

namespace ferri {

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the plain relay's waits are written for Asio's epoll reactor");

namespace readiness_detail {

// Asio keeps the descriptor's reactor state in the socket's implementation, which basic_socket
// leaves to derived classes.
struct SocketAccess : asio::ip::tcp::socket {
    using Impl = asio::detail::reactive_socket_service_base::base_implementation_type;
    static Impl& impl(asio::ip::tcp::socket& s) { return (s.*(&SocketAccess::impl_)).get_implementation(); }
};

// A queued wait. The first perform() comes from start_op itself, which would otherwise read the
// socket speculatively: the caller has just done so, so it answers "not yet". Every later
// perform() comes from an event on the descriptor and completes the wait.
template <class Handler>
class DrainedWaitOp final : public asio::detail::reactor_op {
  public:
    explicit DrainedWaitOp(Handler h)
        : reactor_op(std::error_code{}, &DrainedWaitOp::perform, &DrainedWaitOp::complete), handler_(std::move(h)) {}
    // Called once start_op has returned, for the case where it queued the op without asking.
    void queued() { speculative_ = false; }

  private:
    static status perform(reactor_op* base) {
        auto* op = static_cast<DrainedWaitOp*>(base);
        if (op->speculative_) {
            op->speculative_ = false;
            return not_done;
        }
        return done;
    }
    // owner is null when the loop is destroyed with the wait still queued: the handler is dropped.
    static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
        auto* op = static_cast<DrainedWaitOp*>(base);
        Handler h(std::move(op->handler_));
        const std::error_code ec = op->ec_;
        delete op;
        if (owner) h(ec);
    }

    Handler handler_;
    bool speculative_ = true;
};

template <class Handler>
void StartDrainedWait(asio::detail::epoll_reactor& reactor, int fd,
                      asio::detail::epoll_reactor::per_descriptor_data& data, asio::socket_base::wait_type what,
                      Handler&& h) {
    auto* op = new DrainedWaitOp<std::decay_t<Handler>>(std::forward<Handler>(h));
    const int type = what == asio::socket_base::wait_write ? asio::detail::epoll_reactor::write_op
                                                           : asio::detail::epoll_reactor::read_op;
    // A closed socket has no reactor data: start_op completes the wait at once with bad_descriptor.
    reactor.start_op(type, fd, data, op, false, true);
    op->queued();
}

// Reaches members Asio keeps private: an explicit instantiation may name any member, and the friend
// function it defines hands out the member pointer.
template <class Tag, typename Tag::type Member>
struct Reach {
    friend typename Tag::type get(Tag) { return Member; }
};
struct EpollFd {
    using type = int asio::detail::epoll_reactor::*;
    friend type get(EpollFd);
};
struct RegisteredEvents {
    using type = uint32_t asio::detail::epoll_reactor::descriptor_state::*;
    friend type get(RegisteredEvents);
};
struct TaskResult {
    using type = unsigned int asio::detail::scheduler_operation::*;
    friend type get(TaskResult);
};

}  // namespace readiness_detail

// The reactor of a loop. The lookup takes the loop's service registry lock: do it once per
// connection, not per wait.
asio::detail::epoll_reactor& ReactorOf(const asio::any_io_executor& ex);

// Calls h(error_code) on the socket's loop once it is readable (or writable) again, or with
// operation_aborted once it is closed. Only for a socket whose last read (or write) on this loop
// returned EAGAIN or fewer bytes than asked: nothing re-reports readiness that was already there.
// Must be called on the socket's loop; `reactor` is that loop's.
template <class Handler>
void WaitDrained(asio::detail::epoll_reactor& reactor, asio::ip::tcp::socket& s, asio::socket_base::wait_type what,
                 Handler&& h) {
    auto& impl = readiness_detail::SocketAccess::impl(s);
    readiness_detail::StartDrainedWait(reactor, impl.socket_, impl.reactor_data_, what, std::forward<Handler>(h));
}

// WaitDrained as an awaitable with an error-code completion (no cancellation), for the accept
// loop: the listening socket is held as a tcp::socket, since the acceptor keeps its reactor state
// to itself.
asio::awaitable<std::error_code> AwaitDrained(asio::detail::epoll_reactor& reactor, asio::ip::tcp::socket& s,
                                              asio::socket_base::wait_type what);

// A short read drains a socket, but an end of stream or an error that came with the bytes raises no
// new edge once the loop has collected it: the next read has to see it. With the peer's end of
// stream among the events a socket reports (EPOLLRDHUP), what the loop collected last tells the two
// cases apart, and a short read needs no second read that meets EAGAIN.
//
// WatchPeerEnd asks for EPOLLRDHUP, and for writability from the start (so that no later write
// wait re-arms the registration): one epoll_ctl, none if already asked. Call on the socket's loop.
std::error_code WatchPeerEnd(asio::detail::epoll_reactor& reactor, asio::ip::tcp::socket& s);
// The same for a socket whose very next step is Asio's own async_wait for writing, which re-arms
// the registration anyway: the re-arm asks for EPOLLRDHUP too, at no extra call. Nothing may come
// in between, since the socket counts as watched from here on.
void WatchPeerEndWithNextWait(asio::ip::tcp::socket& s);
// After a short read on this loop: true when a wait on the drained socket might never end because
// the loop has already collected the peer's end of stream, a hang-up or an error (or EPOLLRDHUP was
// not asked for), so the socket must be read again. False means any end of stream still to come
// raises a new edge: either it arrived after the loop last collected the socket's events, and then
// the socket is queued to be collected again, or it did not arrive at all.
bool PeerEndMayBeCollected(asio::ip::tcp::socket& s);

// A listening socket that several loops accept from: each loop's epoll holds it level-triggered
// and with EPOLLEXCLUSIVE, so that one loop waiting in epoll_wait is woken per new client (a loop
// busy elsewhere finds it at its next epoll_wait). Level-triggered, so that a loop that took one
// client hears of the next one at its next epoll_wait instead of calling accept4 until EAGAIN.
// EPOLLEXCLUSIVE is only taken by EPOLL_CTL_ADD, so this replaces the registration Asio made with
// one of its own for the same descriptor state (the drained waits work on it unchanged); `on` false
// takes the socket out of the loop's epoll while its accept loop does not wait on it (at the
// connection limit, pausing after an error), or every epoll_wait would report the waiting clients.
// Without EPOLLEXCLUSIVE in the kernel the registration is made without it: every loop then wakes
// for each client, and all but one find the backlog empty. Call on the socket's loop.
std::error_code ShareListener(asio::detail::epoll_reactor& reactor, asio::ip::tcp::socket& s, bool on);

// After a wait that has completed on this loop, or right after WatchPeerEnd: true when no readiness
// for reading (bytes, end of stream, hang-up, error) was among the events the loop collected last
// for the socket, so that whatever arrives raises an edge still to be collected and a drained wait
// may follow without a read that would meet EAGAIN. False when unknown. Its registration must watch
// the peer's end (WatchPeerEnd, WatchPeerEndWithNextWait).
bool NothingToReadCollected(asio::ip::tcp::socket& s);

// After a wait for writing that has completed on this loop: whether the events collected with it
// carried an error or a hang-up. Without either, a connect in progress has succeeded, and its outcome
// needs no SO_ERROR.
bool ErrorCollected(asio::ip::tcp::socket& s);

// Wraps a descriptor this process has just made with SOCK_NONBLOCK (accept4, socket) in a socket on
// `loop`: registered with its reactor, known to Asio as non-blocking (no ioctl on the first
// operation) and, having no duplicates, closed without an EPOLL_CTL_DEL. On failure the
// descriptor is closed.
asio::ip::tcp::socket AdoptSocket(const asio::any_io_executor& loop, const asio::ip::tcp& protocol, int fd,
                                  std::error_code& ec);

}  // namespace ferri
