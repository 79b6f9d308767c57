// The worker loops and their threads.
#include "tunnel/engine.hpp"

#include <cctype>
#include <thread>

#include "console/status.hpp"
#include "sys/error.hpp"

namespace ferri {

Engine::Engine(std::size_t workers) {
    if (workers == 0) workers = 1;
    loops_.reserve(workers);
    // A hint of 1 lets each loop skip cross-thread hand-offs for its own work while posts from
    // other threads (accepted sockets, new tasks) stay safe.
    for (std::size_t i = 0; i < workers; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    // Each loop's reactor (epoll, wake-up and timer descriptors) would otherwise be made by its
    // first socket, on the listener's thread: with no descriptor left it would fail there and end
    // the accept loop. Made now, no connection needs more than its own sockets.
    try {
        for (auto& loop : loops_) {
            asio::ip::tcp::socket socket(*loop);
            asio::steady_timer timer(*loop);
        }
    } catch (const std::system_error& e) {
        error_ = Error{ErrorText(e.code()), e.code().value()};
    }
}

void RunLoop(asio::io_context& loop, bool mono) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            OutputError(false, kWarn, mono, "Internal error in a tunnel task: %s.", e.what());
        } catch (...) {
            OutputError(false, kWarn, mono, "Internal error in a tunnel task: %s.", "unknown exception");
        }
    }
}

void Engine::run(bool mono) {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& l : loops_) guards.push_back(asio::make_work_guard(*l));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([this, i, mono] { RunLoop(*loops_[i], mono); });
    }
    RunLoop(*loops_[0], mono);
    // Loop 0 holds a work guard for ever; reaching here means the process is being torn down.
    for (auto& t : threads) t.join();
    ExitNow(kExitOk);
}

std::string ErrorText(const std::error_code& ec) {
    if (&ec.category() == &std::system_category()) return ErrnoText(ec.value());
    std::string s = ec.message();
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace ferri
