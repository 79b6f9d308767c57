// The worker loops: one io_context per thread; every connection runs wholly on one of them.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sys/error.hpp"

namespace ferri {

// The loops are made before any task starts and only read afterwards, so tasks on different
// threads may pick a loop without locking. Every loop accepts clients of every tunnel (see
// listener) and runs the connections it accepted.
class Engine {
  public:
    // Makes every loop ready to run sockets and timers; error() tells when that failed.
    explicit Engine(std::size_t workers);
    const std::optional<Error>& error() const { return error_; }
    std::size_t size() const { return loops_.size(); }
    asio::io_context& loop(std::size_t i) const { return *loops_[i % loops_.size()]; }

    // Runs loop 0 on the calling thread and every other loop on a thread of its own; never returns.
    [[noreturn]] void run(bool mono);

  private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::optional<Error> error_;
};

// Completion of every spawned task: an exception that escaped a coroutine is a bug, and must not
// vanish silently as with `detached`.
inline void Rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Runs the loop until it has no work; an exception escaping a task is reported and the loop goes
// on with the other tasks.
void RunLoop(asio::io_context& loop, bool mono);

// The text of a socket error as a user reads it ("connection refused").
std::string ErrorText(const std::error_code& ec);

}  // namespace ferri
