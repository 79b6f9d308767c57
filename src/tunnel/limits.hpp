// Limits on a tunnel's connections: how many pairs live at once, how long a client may take over its
// handshake, how long a pair may stay silent; and the count of live pairs a graceful stop waits for.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tunnel/stream.hpp"

namespace ferri {

// Pairs alive in the whole process, from their accept until both sides are closed.
int LivePairs();

// A dial on this thread found no descriptor left (EMFILE, ENFILE; other errors are ignored). Each
// accepted client needs a second descriptor for its dial: until an accept finds one to spare, the
// accept loops of this thread hold one back while they accept, so that running out shows (and backs
// off) at the accept, and the backlog keeps the clients, rather than each accepted client taking
// the last descriptor and losing its dial.
void NoteDialDescriptors(int err);
// The accept loops of this thread: whether to hold a descriptor back; Spared() once one was.
bool DescriptorsShort();
void DescriptorsSpared();

// One tunnel's count of live pairs and its "max-connections", shared by the accept loops of every
// worker. At the limit an accept loop stops taking clients (they wait in the kernel's backlog) and
// sleeps until a pair ends: one warning when the tunnel stops, one when the backlog has been worked
// off below the limit again.
class ConnectionGate {
  public:
    ConnectionGate(std::string label, int32_t max, bool mono) : label_(std::move(label)), max_(max), mono_(mono) {}
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Before any accept loop runs: one sleeping place per accept loop, `loops[i]` being loop i's
    // (a single loop binds accept loop 0 alone).
    void bind(const std::vector<asio::any_io_executor>& loops);
    void bind(asio::any_io_executor loop) { bind(std::vector<asio::any_io_executor>{std::move(loop)}); }

    // Accept loop `i` only, on its own loop. Suspends while the tunnel is at its limit; returns at
    // once below it. A wake ends a wait early (the caller looks again).
    asio::awaitable<void> admit(std::size_t i = 0);
    // Whether admit() would suspend now.
    bool full() const {
        const int32_t max = max_.load(std::memory_order_relaxed);
        return max > 0 && live_.load() >= max;
    }
    // Whether a limit episode is on: the limit was hit and the backlog not yet found empty since.
    bool limiting() const { return episode_.load(std::memory_order_relaxed); }
    // Accept loops only: the backlog is empty; ends a limit episode with its warning.
    void backlogEmpty();
    // Any thread: counts a new pair (the accept loop, for the client it has just taken).
    void opened();
    // Any thread: a pair has ended; wakes one sleeping accept loop, its own thread's first.
    void closed();
    // Any thread: wakes every sleeping accept loop (a stop closing the listener).
    void wake();
    // Any thread (a reload): the label and limit for clients from now on; a wait at the old limit
    // looks again.
    void reset(std::string label, int32_t max);

  private:
    struct Sleeper {
        asio::any_io_executor loop;
        std::unique_ptr<asio::steady_timer> timer;  // the accept loop's, made at its first wait
        std::atomic<bool> sleeping{false};
    };
    // Wakes `s` if it sleeps; true when it did.
    static bool wakeOne(Sleeper& s);

    // The label only shows in the limit's warnings: a reload replaces it under the lock.
    std::string labelNow() const;
    mutable std::mutex labelMu_;
    std::string label_;
    std::atomic<int32_t> max_;
    bool mono_;
    std::vector<std::unique_ptr<Sleeper>> sleepers_;  // fixed once the accept loops run
    std::atomic<int> live_{0};
    std::atomic<int> asleep_{0};        // accept loops sleeping, or about to look a last time
    std::atomic<bool> episode_{false};  // the limit was hit, not yet left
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
