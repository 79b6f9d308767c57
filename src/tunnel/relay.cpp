// The relay's copy tasks: splice(2) through pooled pipes between plain sockets, pooled 32 KiB
// buffers otherwise; both are taken only while bytes are in flight.
//
// The plain path is a small state machine on readiness callbacks rather than two coroutines: an
// idle pair then costs its sockets and one pending wait per direction (about a kilobyte in all),
// where two suspended coroutine stacks cost over twice that.
#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <vector>

#include "observe/events.hpp"
#include "sys/error.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/readiness.hpp"

namespace ferri {

namespace {

constexpr std::size_t kBufferSize = 32 * 1024;
// Spares kept per loop; more would only pin memory after a burst of traffic.
constexpr std::size_t kSpares = 16;
// Bytes one direction moves before letting the other tasks of its loop run.
constexpr std::size_t kBurstBudget = 1 << 20;
constexpr std::size_t kSpliceChunk = 1 << 20;  // the pipe's capacity bounds each call anyway
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

struct PipeFds {
    int r = -1;
    int w = -1;
    bool ok() const { return r >= 0; }
};

// Per loop thread: every connection lives on one loop, so its tasks never share a pool with
// another thread.
struct PipePool {
    std::vector<PipeFds> spare;
    std::size_t held = 0;
    ~PipePool() {
        for (auto p : spare) {
            ::close(p.r);
            ::close(p.w);
        }
    }
};
thread_local PipePool tPipes;

// One page: an empty pipe of any size takes it in one write.
thread_local char tStage[4096];

PipeFds takePipe() {
    PipeFds p;
    if (!tPipes.spare.empty()) {
        p = tPipes.spare.back();
        tPipes.spare.pop_back();
    } else {
        int fd[2];
        if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return p;
        p = {fd[0], fd[1]};
    }
    ++tPipes.held;
    return p;
}

// A pipe goes back only when empty, since leftover bytes would leak into another connection.
void givePipe(PipeFds& p, bool empty) {
    if (!p.ok()) return;
    --tPipes.held;
    if (empty && tPipes.spare.size() < kSpares) {
        tPipes.spare.push_back(p);
    } else {
        ::close(p.r);
        ::close(p.w);
    }
    p = {};
}

struct BufferPool {
    std::vector<std::unique_ptr<char[]>> spare;
    std::size_t held = 0;
};
thread_local BufferPool tBuffers;

class HeldBuffer {
  public:
    HeldBuffer() {
        if (!tBuffers.spare.empty()) {
            buf_ = std::move(tBuffers.spare.back());
            tBuffers.spare.pop_back();
        } else {
            buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
        }
        ++tBuffers.held;
    }
    ~HeldBuffer() {
        --tBuffers.held;
        if (tBuffers.spare.size() < kSpares) tBuffers.spare.push_back(std::move(buf_));
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    std::span<char> span() { return {buf_.get(), kBufferSize}; }

  private:
    std::unique_ptr<char[]> buf_;
};

struct Pair;

// Per loop thread: the observed pairs living on it, so that a stop can end them and say so. One
// slot per pair, taken when it starts and given back when it goes; nothing per event.
struct ObservedPairs {
    std::vector<Pair*> pairs;
};
thread_local ObservedPairs tObserved;

// Both connections, shared by the two directions; the last one to end closes them and reports how
// the pair ended.
struct Pair final : IdleTracked {
    PairTicket ticket;  // released last, once both connections are closed
    balance::LiveTicket server;
    std::unique_ptr<Stream> in;
    std::unique_ptr<Stream> to;
    // Splice path only: the pipe a direction holds while bytes are in it, and how many.
    PipeFds pipe[2];
    std::size_t pending[2] = {0, 0};
    // Bytes read but not yet taken by the destination, when no pipe could be made for them.
    std::vector<char> spill[2];
    // The loop's reactor, for waits on drained sockets (plain path).
    asio::detail::epoll_reactor* reactor = nullptr;
    observe::Conn obs;
    // What ended the pair first: one side's end of stream, or an error with its text.
    bool ended = false;
    observe::End how = observe::End::Error;
    std::string why;
    bool described = false;
    uint32_t observedSlot = UINT32_MAX;  // index in tObserved, UINT32_MAX when not there
    uint8_t timers = 0;                  // PairLimits::timers

    Stream& src(bool up) { return up ? *in : *to; }
    Stream& dst(bool up) { return up ? *to : *in; }
    void note(observe::End h, std::string text = {}, int err = 0) {
        if (ended) return;
        ended = true;
        how = h == observe::End::Error && err == ETIMEDOUT && timers != 0 ? timedOut() : h;
        why = std::move(text);
    }
    // A side dropped by the kernel's timers (ETIMEDOUT, only where "keepalive" or "user-timeout" is
    // set): the dead socket is the one already closed; keep-alive probes left unanswered count as
    // keep-alive, anything else as the user time-out when the side has one.
    observe::End timedOut() {
        for (int side = 0; side < 2; ++side) {
            Stream* s = side == 0 ? in.get() : to.get();
            const unsigned bits = timers >> (2 * side);
            if (s == nullptr || (bits & 3) == 0) continue;
            tcp_info ti{};
            socklen_t len = sizeof(ti);
            if (::getsockopt(s->socket().native_handle(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
                ti.tcpi_state != TCP_CLOSE) {
                continue;
            }
            if ((bits & kKeepaliveBit) && (ti.tcpi_probes > 0 || !(bits & kUserTimeoutBit))) {
                return observe::End::Keepalive;
            }
            return observe::End::UserTimeout;
        }
        return observe::End::Error;
    }
    // An end of stream from the source of direction `up` (true: from the client).
    void noteEnd(bool up) { note(up ? observe::End::Client : observe::End::Backend); }
    void closeBoth() {
        if (obs.details && !described && in && to) {
            // Asked before the streams let go of their TLS state.
            described = true;
            in->describe(obs.details->tls[static_cast<std::size_t>(observe::Side::Client)]);
            to->describe(obs.details->tls[static_cast<std::size_t>(observe::Side::Backend)]);
        }
        if (to) to->close();
        if (in) in->close();
    }
    ~Pair() override {
        closeBoth();
        for (int d = 0; d < 2; ++d) givePipe(pipe[d], pending[d] == 0);
        if (in && to) finish();
        unobserve();
    }
    void observe() {
        observedSlot = static_cast<uint32_t>(tObserved.pairs.size());
        tObserved.pairs.push_back(this);
    }
    void unobserve() {
        if (observedSlot == UINT32_MAX) return;
        auto& v = tObserved.pairs;
        v[observedSlot] = v.back();
        v[observedSlot]->observedSlot = observedSlot;
        v.pop_back();
        observedSlot = UINT32_MAX;
    }
    // A stop ends the pair: both sides go, a TLS side with its close_notify.
    void cut(observe::End why) {
        note(why);
        if (to) to->closeNotify();
        if (in) in->closeNotify();
        closeBoth();
    }
    // The client's handshake is over before the dial; the backend's may still fail here, as a refusal
    // of our certificate on the first read.
    void finish() {
        if (auto f = to->handshakeFailure()) return observe::DialFailed(obs, f, to->errorText({}));
        observe::Ended(obs, how, why);
    }

  protected:
    // Silent for the tunnel's idle limit: both sides go, a TLS side with its close_notify.
    void expireIdle() override { cut(observe::End::IdleTimeout); }
};

// splice(2) into a socket cannot pass MSG_NOSIGNAL, so a peer that has gone would raise SIGPIPE.
// Blocked on the loop's thread it stays pending and the call just fails with EPIPE, whatever the
// process's disposition is.
void blockSigpipeOnThisThread() {
    thread_local const bool blocked = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    }();
    (void)blocked;
}

void pump(const std::shared_ptr<Pair>& p, bool up);

// Called right after the failed system call (or wait), whose errno names the error.
void fail(Pair& p, bool up) {
    if (!p.ended) {
        const int err = errno;
        p.note(observe::End::Error, ErrnoText(err), err);
    }
    givePipe(p.pipe[up], p.pending[up] == 0);
    p.pending[up] = 0;
    p.closeBoth();
}

// A clean end of stream becomes a half-close towards the other side, which keeps running.
void endOfStream(Pair& p, bool up) {
    p.noteEnd(up);
    givePipe(p.pipe[up], true);
    std::error_code ec;
    p.dst(up).socket().shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) p.closeBoth();
}

// Resumes a direction after a readiness wait; holding the pair keeps both connections alive.
struct Resume {
    std::shared_ptr<Pair> pair;
    bool up;
    void operator()(const std::error_code& ec) const {
        if (ec) {
            pair->note(observe::End::Error, ErrorText(ec), ec.value());
            fail(*pair, up);
        } else {
            pump(pair, up);
        }
    }
    void operator()() const { pump(pair, up); }
};

asio::awaitable<void> bufferedRoundThenPump(std::shared_ptr<Pair> p, bool up);
asio::awaitable<void> writeSpillThenPump(std::shared_ptr<Pair> p, bool up);

// Moves what is waiting on one direction's source to its destination, then arranges to be called
// again: when the source is readable, when the destination can take more, or soon (budget spent).
// Every wait follows an EAGAIN on the socket it waits for, or a short read with no end of stream
// collected for it yet (PeerEndMayBeCollected), so it is a drained wait and costs no system call.
void pump(const std::shared_ptr<Pair>& p, bool up) {
    p->touch();
    Stream& src = p->src(up);
    Stream& dst = p->dst(up);
    PipeFds& pipe = p->pipe[up];
    std::size_t& pending = p->pending[up];
    std::size_t moved = 0;
    bool bulk = false;
    for (;;) {
        while (pending > 0) {
            // The fd is read again after every wait: a closed socket's number may belong to
            // another connection by now.
            if (!dst.socket().is_open()) return fail(*p, up);
            ssize_t m = ::splice(pipe.r, nullptr, dst.socket().native_handle(), nullptr, pending, kSpliceFlags);
            if (m > 0) {
                pending -= static_cast<std::size_t>(m);
                moved += static_cast<std::size_t>(m);
                p->obs.moved(up, static_cast<std::size_t>(m));
            } else if (m < 0 && errno == EINTR) {
                continue;
            } else if (m < 0 && errno == EAGAIN) {
                WaitDrained(*p->reactor, dst.socket(), asio::socket_base::wait_write, Resume{p, up});
                return;
            } else {
                return fail(*p, up);
            }
        }
        if (moved >= kBurstBudget) {
            givePipe(pipe, true);
            asio::post(src.socket().get_executor(), Resume{p, up});
            return;
        }
        if (!src.socket().is_open()) return fail(*p, up);
        if (!bulk) {
            // Small messages go by recv and send through a staging area of the thread: the same
            // number of calls as splice but cheaper ones. Only a full stage switches to splice.
            const int sfd = src.socket().native_handle();
            ssize_t n = ::recv(sfd, tStage, sizeof(tStage), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) return fail(*p, up);
                givePipe(pipe, true);
                WaitDrained(*p->reactor, src.socket(), asio::socket_base::wait_read, Resume{p, up});
                return;
            }
            if (n == 0) return endOfStream(*p, up);
            if (!dst.socket().is_open()) return fail(*p, up);
            ssize_t m =
                ::send(dst.socket().native_handle(), tStage, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (m < 0) {
                if (errno != EAGAIN && errno != EINTR) return fail(*p, up);
                m = 0;
            }
            p->obs.moved(up, static_cast<std::size_t>(m));
            if (m < n) {
                // What the destination did not take waits in a pipe; an empty pipe always takes
                // one page whole.
                if (!pipe.ok()) pipe = takePipe();
                const auto rest = static_cast<std::size_t>(n - m);
                if (!pipe.ok()) {
                    // Out of descriptors for a pipe: the rest waits in memory of its own instead,
                    // since the stage belongs to every pair of the thread.
                    p->spill[up].assign(tStage + m, tStage + n);
                    asio::co_spawn(src.socket().get_executor(), writeSpillThenPump(p, up), Rethrow);
                    return;
                }
                if (::write(pipe.w, tStage + m, rest) != static_cast<ssize_t>(rest)) return fail(*p, up);
                pending = rest;
            }
            moved += static_cast<std::size_t>(m);
            bulk = n == static_cast<ssize_t>(sizeof(tStage));
            if (!bulk && pending == 0 && !PeerEndMayBeCollected(src.socket())) {
                // The short read drained the source, and whatever comes next raises a new edge.
                givePipe(pipe, true);  // idle connections hold no pipe
                WaitDrained(*p->reactor, src.socket(), asio::socket_base::wait_read, Resume{p, up});
                return;
            }
            continue;
        }
        if (!pipe.ok()) pipe = takePipe();
        if (!pipe.ok()) {
            // Out of descriptors for a pipe: this round takes the buffered way.
            asio::co_spawn(src.socket().get_executor(), bufferedRoundThenPump(p, up), Rethrow);
            return;
        }
        ssize_t n = ::splice(src.socket().native_handle(), nullptr, pipe.w, nullptr, kSpliceChunk, kSpliceFlags);
        if (n > 0) {
            pending = static_cast<std::size_t>(n);
        } else if (n == 0) {
            return endOfStream(*p, up);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            givePipe(pipe, true);  // idle connections hold no pipe
            WaitDrained(*p->reactor, src.socket(), asio::socket_base::wait_read, Resume{p, up});
            return;
        } else {
            return fail(*p, up);
        }
    }
}

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> bufferedRoundThenPump(std::shared_ptr<Pair> p, bool up) {
    Stream& src = p->src(up);
    Stream& dst = p->dst(up);
    {
        HeldBuffer buf;
        auto [ec, n] = co_await src.socket().async_read_some(asio::buffer(buf.span().data(), kBufferSize), kNoThrow);
        if (ec == asio::error::eof) {
            p->noteEnd(up);
            std::error_code sec;
            dst.socket().shutdown(asio::socket_base::shutdown_send, sec);
            if (sec) p->closeBoth();
            co_return;
        }
        if (ec) p->note(observe::End::Error, src.errorText(ec), ec.value());
        const std::error_code wec = ec ? ec : co_await dst.writeAll(buf.span().first(n));
        if (wec) {
            p->note(observe::End::Error, dst.errorText(wec), wec.value());
            fail(*p, up);
            co_return;
        }
        p->obs.moved(up, n);
    }
    pump(p, up);
}

asio::awaitable<void> writeSpillThenPump(std::shared_ptr<Pair> p, bool up) {
    const auto ec = co_await p->dst(up).writeAll(p->spill[up]);
    if (ec) {
        p->spill[up] = {};
        p->note(observe::End::Error, p->dst(up).errorText(ec), ec.value());
        fail(*p, up);
        co_return;
    }
    p->obs.moved(up, p->spill[up].size());
    p->spill[up] = {};
    pump(p, up);
}

// The first round of a plain direction. A source that had nothing to read when its loop last
// collected its events (a backend that has just accepted and waits for the request, mostly) is
// waited on at once: a read would meet EAGAIN.
void startPump(const std::shared_ptr<Pair>& p, bool up) {
    auto& source = p->src(up).socket();
    if (NothingToReadCollected(source)) {
        WaitDrained(*p->reactor, source, asio::socket_base::wait_read, Resume{p, up});
    } else {
        pump(p, up);
    }
}

void armCopy(std::shared_ptr<Pair> p, bool up);

// Passes the end of the source on as it came: a clean end as the destination's clean end (TLS:
// close_notify, then FIN); a TLS stream cut without close_notify as a bare FIN, so that a TLS peer
// sees the cut as well and no close_notify vouches for a stream that may have been truncated.
asio::awaitable<std::error_code> passOnEnd(Stream& src, Stream& dst) {
    if (!src.truncated()) co_return co_await dst.shutdownWrite();
    if (auto ec = co_await dst.handshake()) co_return ec;
    std::error_code ec;
    dst.socket().shutdown(asio::socket_base::shutdown_send, ec);
    co_return ec;
}

// The buffered path, for pairs with a TLS side: a buffer is taken only once bytes are there, and
// the task lives only while the source has something to read. An idle direction is a pending
// socket wait (armCopy), which starts a new task when the source wakes it. Both idle() saying
// false and a wake-up mean that a read makes progress now (bytes, end of stream or error), so the
// read follows at once; a woken task reads before asking idle() again.
asio::awaitable<void> bufferedCopy(std::shared_ptr<Pair> pair, bool upstream, bool woken = false) {
    Stream& src = pair->src(upstream);
    Stream& dst = pair->dst(upstream);
    // A woken source was idle before, so its handshake is over.
    if (!woken && co_await src.handshake()) {
        pair->closeBoth();
        co_return;
    }
    std::size_t moved = 0;
    // The last round read and wrote without waiting: drained() may answer for the source.
    bool justRead = false;
    for (;;) {
        if (!woken && ((justRead && src.drained()) || src.idle())) {
            armCopy(std::move(pair), upstream);
            co_return;
        }
        woken = false;
        justRead = false;
        if (moved >= kBurstBudget) {
            // Reads and writes that never wait never suspend: let the loop's other tasks run.
            moved = 0;
            co_await asio::post(src.socket().get_executor(), asio::use_awaitable);
        }
        HeldBuffer buf;
        // The awaitable calls only when the stream has to wait: most reads and writes complete at
        // once, and then cost no coroutine frame.
        auto got = src.tryReadSome(buf.span());
        if (!got) got = co_await src.readSome(buf.span());
        auto [ec, n] = *got;
        if (ec) {
            pair->note(observe::End::Error, src.errorText(ec), ec.value());
            break;
        }
        pair->touch();
        if (n == 0) {
            pair->noteEnd(upstream);
            if (co_await passOnEnd(src, dst)) pair->closeBoth();
            co_return;
        }
        const auto data = buf.span().first(n);
        std::error_code wec;
        const std::size_t w = dst.tryWrite(data, wec);
        if (!wec && w < n) wec = co_await dst.writeAll(data.subspan(w));
        if (wec) {
            pair->note(observe::End::Error, dst.errorText(wec), wec.value());
            break;
        }
        pair->obs.moved(upstream, n);
        justRead = w == n;
        moved += n;
    }
    pair->closeBoth();
}

asio::awaitable<void> writeSpillThenCopy(std::shared_ptr<Pair> p, bool up) {
    const auto ec = co_await p->dst(up).writeAll(p->spill[up]);
    if (ec) {
        p->spill[up] = {};
        p->note(observe::End::Error, p->dst(up).errorText(ec), ec.value());
        p->closeBoth();
        co_return;
    }
    p->obs.moved(up, p->spill[up].size());
    p->spill[up] = {};
    co_await bufferedCopy(std::move(p), up);
}

// Rounds of reading and writing a wake-up makes before it leaves the rest to a task.
constexpr int kWakeRounds = 8;

// A wake-up usually finds one message that both streams take at once: it is moved here, without a
// task, and a task is started only for what has to wait (a read that cannot complete yet, a full
// destination, an end of stream to pass on) or after a few rounds of steady traffic.
void wakeCopy(std::shared_ptr<void>&& owner, bool up, std::error_code ec) {
    auto p = std::static_pointer_cast<Pair>(std::move(owner));
    if (ec) {
        p->note(observe::End::Error, p->src(up).errorText(ec), ec.value());
        p->closeBoth();
        return;
    }
    p->touch();
    Stream& src = p->src(up);
    Stream& dst = p->dst(up);
    auto ex = src.socket().get_executor();
    for (int round = 0; round < kWakeRounds; ++round) {
        {
            HeldBuffer buf;
            auto got = src.tryReadSome(buf.span());
            // An end of stream, once seen, is seen again by the task's own read.
            if (!got || (!got->first && got->second == 0)) break;
            const auto [rec, n] = *got;
            if (rec) {
                p->note(observe::End::Error, src.errorText(rec), rec.value());
                p->closeBoth();
                return;
            }
            const auto data = buf.span().first(n);
            std::error_code wec;
            const std::size_t w = dst.tryWrite(data, wec);
            if (wec) {
                p->note(observe::End::Error, dst.errorText(wec), wec.value());
                p->closeBoth();
                return;
            }
            p->obs.moved(up, w);
            if (w < n) {
                // The buffer goes back to the pool here; the rest waits in the pair.
                p->spill[up].assign(data.begin() + static_cast<std::ptrdiff_t>(w), data.end());
                asio::co_spawn(ex, writeSpillThenCopy(std::move(p), up), Rethrow);
                return;
            }
        }
        if (src.drained() || src.idle()) {
            armCopy(std::move(p), up);
            return;
        }
    }
    asio::co_spawn(ex, bufferedCopy(std::move(p), up, true), Rethrow);
}

void armCopy(std::shared_ptr<Pair> p, bool up) {
    Stream& src = p->src(up);
    src.whenReadable(Wakeup{std::move(p), &wakeCopy, up});
}

}  // namespace

void pipeAndClose(std::unique_ptr<Stream> conn_in, std::unique_ptr<Stream> conn_to, bool tuned, PairLimits limits,
                  observe::Conn obs) {
    const bool splice = conn_in->plain() && conn_to->plain();
    auto ex = conn_in->socket().get_executor();
    auto pair = std::make_shared<Pair>();
    pair->ticket = std::move(limits.ticket);
    pair->timers = limits.timers;
    pair->server = std::move(limits.server);
    pair->in = std::move(conn_in);
    pair->to = std::move(conn_to);
    // Listed when observed, or when it belongs to a tunnel (every pair of the daemon does): a stop or
    // the removal of its tunnel may have to end it.
    const bool observed = obs.counters != nullptr || obs.details != nullptr || pair->ticket.gate() != nullptr;
    pair->obs = std::move(obs);
    if (observed) pair->observe();
    pair->trackIdle(ex, limits.idleTimeout);
    if (splice) {
        if (!tuned) {
            std::error_code ec;
            pair->in->socket().non_blocking(true, ec);
            if (!ec) pair->to->socket().non_blocking(true, ec);
            // Bytes are passed on as they come: Nagle's wait would add a round trip to small answers.
            std::error_code ignored;
            pair->in->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
            pair->to->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
            if (ec) {
                pair->note(observe::End::Error, ErrorText(ec), ec.value());
                return;  // pair goes out of scope: both closed
            }
        }
        pair->reactor = &ReactorOf(ex);
        blockSigpipeOnThisThread();
        // Started through the loop, so that pipeAndClose returns before any byte moves.
        asio::post(ex, [pair = std::move(pair)] {
            // Without it, every short read is followed by one that meets EAGAIN.
            WatchPeerEnd(*pair->reactor, pair->in->socket());
            WatchPeerEnd(*pair->reactor, pair->to->socket());
            startPump(pair, false);
            startPump(pair, true);
        });
    } else {
        asio::co_spawn(ex, bufferedCopy(pair, false), Rethrow);
        asio::co_spawn(ex, bufferedCopy(std::move(pair), true), Rethrow);
    }
}

void CutPairsForStop() {
    // Closing only starts a pair's end: it leaves the list once its pending waits have failed.
    const std::vector<Pair*> now = tObserved.pairs;
    for (Pair* p : now) p->cut(observe::End::Stop);
}

void CutPairsOf(const ConnectionGate* gate) {
    std::vector<Pair*> now;
    for (Pair* p : tObserved.pairs) {
        if (p->ticket.gate() == gate) now.push_back(p);
    }
    for (Pair* p : now) p->cut(observe::End::Stop);
}

std::size_t PipesHeld() { return tPipes.held; }
std::size_t BuffersHeld() { return tBuffers.held; }

}  // namespace ferri
