// Connection limits: the per-tunnel gate, the per-worker idle sweep, the client handshake's time limit.
#include "tunnel/limits.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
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

namespace {
thread_local bool tDescriptorsShort = false;
}  // namespace

void NoteDialDescriptors(int err) {
    if (err == EMFILE || err == ENFILE) tDescriptorsShort = true;
}
bool DescriptorsShort() { return tDescriptorsShort; }
void DescriptorsSpared() { tDescriptorsShort = false; }

// ---------------------------------------------------------------------------------------------
// The gate

void ConnectionGate::bind(const std::vector<asio::any_io_executor>& loops) {
    sleepers_.clear();
    for (const auto& loop : loops) {
        sleepers_.push_back(std::make_unique<Sleeper>());
        sleepers_.back()->loop = loop;
    }
}

asio::awaitable<void> ConnectionGate::admit(std::size_t i) {
    if (!full()) co_return;
    if (!episode_.exchange(true)) {
        OutputError(false, kWarn, mono_, "Tunnel %s reached its limit of %d connections; new clients wait.", labelNow(),
                    max_.load());
    }
    if (i >= sleepers_.size()) co_return;
    Sleeper& s = *sleepers_[i];
    if (!s.timer) s.timer = std::make_unique<asio::steady_timer>(s.loop);
    // Announced before the last look, so that a pair ending in between either is seen here or
    // finds the announcement and wakes the wait.
    s.sleeping.store(true);
    asleep_.fetch_add(1);
    if (full()) {
        s.timer->expires_at(asio::steady_timer::time_point::max());
        co_await s.timer->async_wait(kNoThrow);
    }
    s.sleeping.store(false);
    asleep_.fetch_sub(1);
}

void ConnectionGate::backlogEmpty() {
    if (!episode_.load() || full() || !episode_.exchange(false)) return;
    OutputError(false, kWarn, mono_, "Tunnel %s is below its limit of %d connections again.", labelNow(), max_.load());
    // Accept loops still asleep since the episode go back to waiting for clients.
    wake();
}

std::string ConnectionGate::labelNow() const {
    std::lock_guard lock(labelMu_);
    return label_;
}

void ConnectionGate::reset(std::string label, int32_t max) {
    {
        std::lock_guard lock(labelMu_);
        label_ = std::move(label);
    }
    max_.store(max);
    wake();
}

void ConnectionGate::opened() {
    live_.fetch_add(1, std::memory_order_relaxed);
    gLivePairs.fetch_add(1, std::memory_order_relaxed);
}

bool ConnectionGate::wakeOne(Sleeper& s) {
    if (!s.sleeping.exchange(false)) return false;
    // The timer belongs to the accept loop's thread. A wake that arrives after the wait has ended
    // cancels nothing, or ends a later wait early, which looks again and waits again.
    asio::post(s.loop, [&s] {
        if (s.timer) s.timer->cancel();
    });
    return true;
}

void ConnectionGate::closed() {
    gLivePairs.fetch_sub(1, std::memory_order_relaxed);
    live_.fetch_sub(1);
    if (asleep_.load() == 0) return;
    // One pair ended, one client may come in: one accept loop is enough, and the one of this
    // thread is woken without waking another thread.
    for (auto& s : sleepers_) {
        const auto* own = s->loop.target<asio::io_context::executor_type>();
        if (own != nullptr && own->running_in_this_thread() && wakeOne(*s)) return;
    }
    for (auto& s : sleepers_) {
        if (wakeOne(*s)) return;
    }
}

void ConnectionGate::wake() {
    for (auto& s : sleepers_) wakeOne(*s);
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
