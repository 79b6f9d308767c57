// Limits on a tunnel's connections: how many pairs live at once, how long a client may take over its
// handshake, how long a pair may stay silent; and the count of live pairs a graceful stop waits for.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "tunnel/stream.hpp"

namespace ferri {

// Pairs alive in the whole process, from their accept until both sides are closed.
int LivePairs();

// One tunnel's count of live pairs and its "max-connections". At the limit the accept loop stops
// taking clients (they wait in the kernel's backlog) and sleeps until a pair ends: one warning when
// it stops, one when the backlog has been worked off below the limit again.
class ConnectionGate {
  public:
    ConnectionGate(std::string label, int32_t max, bool mono) : label_(std::move(label)), max_(max), mono_(mono) {}
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Accept loop only, on its own executor. Suspends while the tunnel is at its limit; returns at
    // once below it. wake() ends a wait early (the caller looks again).
    asio::awaitable<void> admit();
    // Accept loop only: the backlog is empty; ends a limit episode with its warning.
    void backlogEmpty();
    // Any thread: counts a new pair (the accept loop, for the client it has just taken).
    void opened();
    // Any thread: a pair has ended; wakes the accept loop when it waits for that.
    void closed();
    // Any thread: wakes the accept loop if it waits (a stop closing the listener).
    void wake();
    void bind(asio::any_io_executor loop) { loop_ = std::move(loop); }
    // On the accept loop's executor (a reload): the label and limit for clients from now on; a
    // wait at the old limit looks again.
    void reset(std::string label, int32_t max) {
        label_ = std::move(label);
        max_ = max;
        wake();
    }

  private:
    std::string label_;
    int32_t max_;
    bool mono_;
    asio::any_io_executor loop_;
    std::atomic<int> live_{0};
    std::atomic<bool> sleeping_{false};
    std::unique_ptr<asio::steady_timer> timer_;  // the accept loop's, made at the first wait
    bool episode_ = false;                       // accept loop only: the limit was hit, not yet left
};

// A pair's share of its tunnel's gate and of the process count; releases both when destroyed.
// The gate outlives every pair (gates live as long as the process).
class PairTicket {
  public:
    PairTicket() = default;
    explicit PairTicket(ConnectionGate* gate);
    PairTicket(PairTicket&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    PairTicket& operator=(PairTicket&& o) noexcept {
        if (this != &o) {
            release();
            gate_ = std::exchange(o.gate_, nullptr);
        }
        return *this;
    }
    ~PairTicket() { release(); }
    const ConnectionGate* gate() const { return gate_; }

  private:
    void release();
    ConnectionGate* gate_ = nullptr;
};

// Idle pairs: the relay marks a pair active on every wake-up (one store), and a sweep once a second
// per worker closes those that stayed unmarked for their whole limit. No timer is touched per read.
class IdleTracked {
  public:
    IdleTracked() = default;
    IdleTracked(const IdleTracked&) = delete;
    IdleTracked& operator=(const IdleTracked&) = delete;
    virtual ~IdleTracked() { untrackIdle(); }

    // Bytes moved (or are about to): the pair is not idle in this sweep period.
    void touch() { active_ = true; }
    // Watches the pair on the calling thread's loop: closed after `seconds` without touch() (0: never).
    void trackIdle(const asio::any_io_executor& loop, int32_t seconds);
    void untrackIdle();

  protected:
    // Called by the sweep, on the pair's loop, once the pair has been idle for its limit.
    virtual void expireIdle() = 0;

  private:
    friend struct IdleSweep;
    uint32_t slot_ = UINT32_MAX;  // index in the worker's list, UINT32_MAX when not watched
    uint32_t limit_ = 0;          // sweeps without touch() before expiry
    uint32_t quiet_ = 0;          // sweeps without touch() so far
    bool active_ = true;
};

// Pairs the calling thread's sweep watches.
std::size_t IdlePairsWatched();

// Runs the stream's handshake (a TLS server handshake) within `seconds` (0: no limit). On failure
// or time-out the stream is left for the caller to close.
asio::awaitable<std::error_code> HandshakeWithin(Stream& stream, int32_t seconds);

}  // namespace ferri
