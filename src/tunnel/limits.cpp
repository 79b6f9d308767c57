// Connection limits: the per-tunnel gate, the per-worker idle sweep, the client handshake's time limit.
#include "tunnel/limits.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <vector>

#include "console/status.hpp"

namespace ferri {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kSweepPeriod = std::chrono::seconds(1);

std::atomic<int> gLivePairs{0};

}  // namespace

int LivePairs() { return gLivePairs.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// The gate

asio::awaitable<void> ConnectionGate::admit() {
    if (max_ <= 0 || live_.load() < max_) co_return;
    if (!episode_) {
        episode_ = true;
        OutputError(false, kWarn, mono_, "Tunnel %s reached its limit of %d connections; new clients wait.", label_,
                    max_);
    }
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(loop_);
    // Announced before the last look, so that a pair ending in between either is seen here or
    // finds the flag and wakes the wait.
    sleeping_.store(true);
    if (live_.load() < max_) {
        sleeping_.store(false);
        co_return;
    }
    timer_->expires_at(asio::steady_timer::time_point::max());
    co_await timer_->async_wait(kNoThrow);
    sleeping_.store(false);
}

void ConnectionGate::backlogEmpty() {
    if (!episode_ || live_.load() >= max_) return;
    episode_ = false;
    OutputError(false, kWarn, mono_, "Tunnel %s is below its limit of %d connections again.", label_, max_);
}

void ConnectionGate::opened() {
    live_.fetch_add(1, std::memory_order_relaxed);
    gLivePairs.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionGate::closed() {
    gLivePairs.fetch_sub(1, std::memory_order_relaxed);
    live_.fetch_sub(1);
    if (sleeping_.load()) wake();
}

void ConnectionGate::wake() {
    if (!sleeping_.exchange(false) || !loop_) return;
    // The timer belongs to the accept loop's thread. A wake that arrives after the wait has ended
    // cancels nothing, or ends a later wait early, which looks again and waits again.
    asio::post(loop_, [this] {
        if (timer_) timer_->cancel();
    });
}

PairTicket::PairTicket(ConnectionGate* gate) : gate_(gate) {
    if (gate_ != nullptr) gate_->opened();
}

void PairTicket::release() {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->closed();
}

// ---------------------------------------------------------------------------------------------
// The idle sweep

// One per worker thread: the pairs of this loop that have an idle limit, and the timer that visits
// them once a period while there are any.
struct IdleSweep {
    std::vector<IdleTracked*> watched;
    std::unique_ptr<asio::steady_timer> timer;
    bool running = false;

    void add(IdleTracked* p, const asio::any_io_executor& loop) {
        p->slot_ = static_cast<uint32_t>(watched.size());
        watched.push_back(p);
        if (!timer) timer = std::make_unique<asio::steady_timer>(loop);
        if (!running) arm();
    }

    void remove(IdleTracked* p) {
        const uint32_t i = p->slot_;
        p->slot_ = UINT32_MAX;
        if (i >= watched.size() || watched[i] != p) return;
        watched[i] = watched.back();
        watched[i]->slot_ = i;
        watched.pop_back();
    }

    void arm() {
        running = true;
        timer->expires_after(kSweepPeriod);
        timer->async_wait([this](const std::error_code& ec) {
            running = false;
            if (!ec) sweep();
        });
    }

    void sweep() {
        std::vector<IdleTracked*> expired;
        for (IdleTracked* p : watched) {
            if (p->active_) {
                p->active_ = false;
                p->quiet_ = 0;
            } else if (++p->quiet_ >= p->limit_) {
                expired.push_back(p);
            }
        }
        // Expiry only closes sockets; the pairs go once their pending waits have failed, later.
        for (IdleTracked* p : expired) {
            p->untrackIdle();
            p->expireIdle();
        }
        if (!watched.empty()) arm();
    }
};

namespace {
thread_local IdleSweep tSweep;
}  // namespace

void IdleTracked::trackIdle(const asio::any_io_executor& loop, int32_t seconds) {
    if (seconds <= 0 || slot_ != UINT32_MAX) return;
    const auto period = std::chrono::duration_cast<std::chrono::seconds>(kSweepPeriod).count();
    limit_ = static_cast<uint32_t>((static_cast<int64_t>(seconds) + period - 1) / period);
    quiet_ = 0;
    active_ = true;
    tSweep.add(this, loop);
}

void IdleTracked::untrackIdle() {
    if (slot_ != UINT32_MAX) tSweep.remove(this);
}

std::size_t IdlePairsWatched() { return tSweep.watched.size(); }

// ---------------------------------------------------------------------------------------------
// The handshake's limit

asio::awaitable<std::error_code> HandshakeWithin(Stream& stream, int32_t seconds) {
    using namespace asio::experimental::awaitable_operators;
    if (seconds <= 0) co_return co_await stream.handshake();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(seconds));
    // Whichever ends first cancels the other: a handshake still waiting on its socket fails.
    auto first = co_await (stream.handshake() || timer.async_wait(kNoThrow));
    if (first.index() == 0) co_return std::get<0>(first);
    co_return std::make_error_code(std::errc::timed_out);
}

}  // namespace ferri
