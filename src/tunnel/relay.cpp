// The relay's copy tasks: splice(2) through pooled pipes between plain sockets, pooled 32 KiB
// buffers otherwise; both are taken only while bytes are in flight.
#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <vector>

#include "tunnel/engine.hpp"

namespace ferri {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferSize = 32 * 1024;
// Spares kept per loop; more would only pin memory after a burst of traffic.
constexpr std::size_t kSpares = 16;
// Bytes one direction moves before letting the other tasks of its loop run.
constexpr std::size_t kBurstBudget = 1 << 20;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

struct PipeFds {
    int r = -1;
    int w = -1;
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

struct BufferPool {
    std::vector<std::unique_ptr<char[]>> spare;
    std::size_t held = 0;
};
thread_local BufferPool tBuffers;

// A pipe borrowed from this thread's pool; it goes back only when empty, since leftover bytes
// would leak into another connection.
class HeldPipe {
  public:
    HeldPipe() {
        if (!tPipes.spare.empty()) {
            fds_ = tPipes.spare.back();
            tPipes.spare.pop_back();
        } else {
            int fd[2];
            if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return;
            fds_ = {fd[0], fd[1]};
        }
        ++tPipes.held;
    }
    ~HeldPipe() {
        if (fds_.r < 0) return;
        --tPipes.held;
        if (pending == 0 && tPipes.spare.size() < kSpares) {
            tPipes.spare.push_back(fds_);
        } else {
            ::close(fds_.r);
            ::close(fds_.w);
        }
    }
    HeldPipe(const HeldPipe&) = delete;
    HeldPipe& operator=(const HeldPipe&) = delete;

    bool ok() const { return fds_.r >= 0; }
    int r() const { return fds_.r; }
    int w() const { return fds_.w; }
    std::size_t pending = 0;

  private:
    PipeFds fds_;
};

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

// Both connections, shared by the two copy tasks; the last one to end closes them.
struct Pair {
    std::unique_ptr<Stream> in;
    std::unique_ptr<Stream> to;
    void closeBoth() {
        if (to) to->close();
        if (in) in->close();
    }
    ~Pair() { closeBoth(); }
};

enum class Step { again, yield, eof, fail, nopipe };

// Moves what is waiting on src to dst through a pipe, until src has nothing more (again), the
// budget is spent (yield), src ended (eof) or either side failed.
asio::awaitable<Step> spliceBurst(Stream& src, Stream& dst) {
    HeldPipe pipe;
    if (!pipe.ok()) co_return Step::nopipe;
    std::size_t moved = 0;
    for (;;) {
        if (!src.socket().is_open()) co_return Step::fail;
        ssize_t n = ::splice(src.socket().native_handle(), nullptr, pipe.w(), nullptr, kBufferSize * 8, kSpliceFlags);
        if (n == 0) co_return Step::eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) co_return Step::again;
            co_return Step::fail;
        }
        pipe.pending = static_cast<std::size_t>(n);
        while (pipe.pending > 0) {
            // The fd is read again after every wait: a closed socket's number may belong to
            // another connection by now.
            if (!dst.socket().is_open()) co_return Step::fail;
            ssize_t m = ::splice(pipe.r(), nullptr, dst.socket().native_handle(), nullptr, pipe.pending, kSpliceFlags);
            if (m > 0) {
                pipe.pending -= static_cast<std::size_t>(m);
            } else if (m < 0 && errno == EINTR) {
                continue;
            } else if (m < 0 && errno == EAGAIN) {
                auto [ec] = co_await dst.socket().async_wait(asio::socket_base::wait_write, kNoThrow);
                if (ec) co_return Step::fail;
            } else {
                co_return Step::fail;
            }
        }
        moved += static_cast<std::size_t>(n);
        if (moved >= kBurstBudget) co_return Step::yield;
    }
}

// Without a pipe (out of descriptors) the bytes take the buffered way for one round.
asio::awaitable<Step> bufferedRound(Stream& src, Stream& dst) {
    HeldBuffer buf;
    auto [ec, n] = co_await src.readSome(buf.span());
    if (ec) co_return Step::fail;
    if (n == 0) co_return Step::eof;
    if (co_await dst.writeAll(buf.span().first(n))) co_return Step::fail;
    co_return Step::yield;
}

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

asio::awaitable<void> spliceCopy(std::shared_ptr<Pair> pair, bool upstream) {
    blockSigpipeOnThisThread();
    Stream& src = upstream ? *pair->in : *pair->to;
    Stream& dst = upstream ? *pair->to : *pair->in;
    for (;;) {
        // Reading first and waiting only after EAGAIN: Asio's readiness wait reports only new
        // events, so bytes that arrived earlier would otherwise sit unseen.
        Step step = co_await spliceBurst(src, dst);
        if (step == Step::nopipe) step = co_await bufferedRound(src, dst);
        if (step == Step::again) {
            auto [ec] = co_await src.socket().async_wait(asio::socket_base::wait_read, kNoThrow);
            if (ec) step = Step::fail;
        } else if (step == Step::yield) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        if (step == Step::eof) {
            if (co_await dst.shutdownWrite()) pair->closeBoth();
            co_return;
        }
        if (step == Step::fail) {
            pair->closeBoth();
            co_return;
        }
    }
}

asio::awaitable<void> bufferedCopy(std::shared_ptr<Pair> pair, bool upstream) {
    Stream& src = upstream ? *pair->in : *pair->to;
    Stream& dst = upstream ? *pair->to : *pair->in;
    for (;;) {
        if (co_await src.waitReadable()) break;
        HeldBuffer buf;
        auto [ec, n] = co_await src.readSome(buf.span());
        if (ec) break;
        if (n == 0) {
            if (co_await dst.shutdownWrite()) pair->closeBoth();
            co_return;
        }
        if (co_await dst.writeAll(buf.span().first(n))) break;
    }
    pair->closeBoth();
}

}  // namespace

void pipeAndClose(std::unique_ptr<Stream> conn_in, std::unique_ptr<Stream> conn_to) {
    const bool splice = conn_in->plain() && conn_to->plain();
    auto ex = conn_in->socket().get_executor();
    auto pair = std::make_shared<Pair>();
    pair->in = std::move(conn_in);
    pair->to = std::move(conn_to);
    if (splice) {
        std::error_code ec;
        pair->in->socket().non_blocking(true, ec);
        if (!ec) pair->to->socket().non_blocking(true, ec);
        if (ec) return;  // pair goes out of scope: both closed
        asio::co_spawn(ex, spliceCopy(pair, false), Rethrow);
        asio::co_spawn(ex, spliceCopy(std::move(pair), true), Rethrow);
    } else {
        asio::co_spawn(ex, bufferedCopy(pair, false), Rethrow);
        asio::co_spawn(ex, bufferedCopy(std::move(pair), true), Rethrow);
    }
}

std::size_t PipesHeld() { return tPipes.held; }
std::size_t BuffersHeld() { return tBuffers.held; }

}  // namespace ferri
