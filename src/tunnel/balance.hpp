// Several servers behind one connect side: which to dial for a client, and what the dials (and the
// active checks) say about each server's health. Pure logic on atomics: the time comes from the
// caller, nothing here blocks, and every worker thread may use a pool at once.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/model.hpp"
#include "observe/metrics.hpp"

namespace ferri::balance {

// Consecutive failed dials (or checks) that mark a server down.
constexpr int32_t kFailuresToDown = 3;
// The wait before a down server's trial dial: 2 s, doubling after each failed trial up to 60 s.
constexpr int64_t kFirstBackoffMs = 2000;
constexpr int64_t kMaxBackoffMs = 60000;

// Every client's dial reads a server's names and health flags, and every pair counts itself in and
// out of `live`: the count has a cache line of its own, so that the loops counting their pairs do
// not take the line the others read from under each other (the health fields change only when
// dials fail).
struct Server {
    Server(std::string text, std::string host, int32_t port);
    const std::string text;  // "host:port", as the log and the metrics name it
    const std::string host;
    const int32_t port;
    // The host as an IP address when it is one (an empty host: 127.0.0.1), parsed once; a host name
    // (or a Unix socket, or a scoped IPv6 address) has none and is read at each dial.
    const std::optional<asio::ip::address> address;

    std::atomic<int32_t> failures{0};  // consecutive
    std::atomic<bool> down{false};
    std::atomic<int64_t> backoffMs{0};
    std::atomic<int64_t> retryAtMs{0};  // when a down server may have its trial dial
    std::atomic<uint64_t> dialFailures{0};
    std::atomic<bool> checking{false};         // an active check is under way
    alignas(64) std::atomic<int64_t> live{0};  // pairs relaying through it (the last member: alone on its line)
};

// A tunnel's servers in the configured order (the connect side's own address first), and how they
// are chosen. A reload builds a new pool that takes over the servers it keeps, with their state.
struct Pool {
    std::vector<std::shared_ptr<Server>> servers;
    BalanceMode mode = BalanceMode::Failover;
    int32_t healthCheck = 0;                    // seconds between active checks; 0: passive health only
    alignas(64) std::atomic<uint32_t> next{0};  // round-robin turn, on a line of its own (as Server::live)
};

// The pool of a tunnel that names "servers", "balance" or "health-check"; none otherwise (one
// backend, dialled as it always was). Servers found in `previous` (by their text) keep their state.
std::shared_ptr<Pool> MakePool(const Tunnel& t, const Pool* previous = nullptr);

// The servers to try for one client, in turn, each at most once. Inline storage: no allocation for
// up to 16 servers.
class Plan {
  public:
    void push(uint32_t i) {
        if (size_ < inline_.size()) {
            inline_[size_] = i;
        } else {
            more_.push_back(i);
        }
        ++size_;
    }
    std::size_t size() const { return size_; }
    uint32_t operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }
    uint32_t& at(std::size_t i) { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }
    bool contains(uint32_t v) const {
        for (std::size_t i = 0; i < size_; ++i)
            if ((*this)[i] == v) return true;
        return false;
    }

  private:
    std::array<uint32_t, 16> inline_{};
    std::vector<uint32_t> more_;
    std::size_t size_ = 0;
};

// The servers to try now: a down server whose back-off has passed first (its one trial dial, taken
// by this client alone; never with active checks, which decide for it), then those that are up in
// the mode's order (failover: as listed; round-robin: from the next turn on; least-connections:
// fewest live pairs, ties as listed). With none of those, every server as listed (fail open).
Plan Choose(Pool& pool, int64_t nowMs);
// The same, reading the clock only when a server is down (the time matters for nothing else).
Plan ChooseWithClock(Pool& pool, int64_t (*clockMs)());

enum class Change { None, Down, Up, AllDown };

// Notes the outcome of a dial or a check of `server` at `nowMs`. Down: this failure marked it down;
// AllDown: and it was the last that was up; Up: a success brought it back. Each change is reported
// to one caller only, however many report at once.
Change Report(const Pool& pool, Server& server, bool ok, int64_t nowMs, bool check = false);

// The pools the metrics show: the start publishes each tunnel's (by its position), a reload the
// new ones. Not on the connection path: a lock guards them.
void Publish(std::size_t tunnel, std::string label, std::shared_ptr<Pool> pool);
std::vector<observe::ServerSeries> PublishedSeries();

// A live pair's hold on its server: counted while it lives. The server stays alive with the ticket,
// held by itself or by a pool that lists it (the pool a connection already holds, handed over: no
// further count on a shared reference per connection).
class LiveTicket {
  public:
    LiveTicket() = default;
    explicit LiveTicket(std::shared_ptr<Server> s) : server_(s.get()), keep_(std::move(s)) { add(); }
    LiveTicket(std::shared_ptr<Pool> pool, Server& s) : server_(&s), keep_(std::move(pool)) { add(); }
    LiveTicket(LiveTicket&& o) noexcept : server_(std::exchange(o.server_, nullptr)), keep_(std::move(o.keep_)) {}
    LiveTicket& operator=(LiveTicket&& o) noexcept {
        release();
        server_ = std::exchange(o.server_, nullptr);
        keep_ = std::move(o.keep_);
        return *this;
    }
    ~LiveTicket() { release(); }

  private:
    void add() {
        if (server_) server_->live.fetch_add(1, std::memory_order_relaxed);
    }
    void release() {
        if (server_) server_->live.fetch_sub(1, std::memory_order_relaxed);
        server_ = nullptr;
        keep_.reset();
    }
    Server* server_ = nullptr;
    std::shared_ptr<const void> keep_;
};

}  // namespace ferri::balance
