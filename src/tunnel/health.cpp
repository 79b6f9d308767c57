// Active health checks.
#include "tunnel/health.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <memory>

#include "tunnel/dialer.hpp"

namespace ferri {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> checkOne(std::shared_ptr<const Tunnel> tunnel, std::shared_ptr<balance::Pool> pool,
                               std::shared_ptr<balance::Server> server, bool mono) {
    auto stream = co_await DialBackend(
        tunnel, mono, {}, nullptr,
        DialTarget{&server->host, server->port, /*check=*/true, server->address ? &*server->address : nullptr});
    if (stream) {
        (*stream)->closeNotify();
        (*stream)->close();
    }
    NoteServer(*tunnel, *pool, *server, stream.has_value(), mono, /*check=*/true);
    server->checking.store(false, std::memory_order_release);
}

}  // namespace

asio::awaitable<void> RunHealthChecks(RunningTunnel& run, bool mono) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (!run.stopped) {
        // The pool and record as they are now: a reload replaces both on this loop.
        std::shared_ptr<balance::Pool> pool = run.pool;
        std::shared_ptr<const Tunnel> record = run.record;
        const int32_t every = pool ? pool->healthCheck : 0;
        if (every > 0) {
            for (const auto& server : pool->servers) {
                bool idle = false;
                if (!server->checking.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) continue;
                asio::co_spawn(ex, checkOne(record, pool, server, mono), Rethrow);
            }
        }
        // Without checks the task only looks again for a reload that turns them on.
        timer.expires_after(std::chrono::seconds(every > 0 ? every : 1));
        co_await timer.async_wait(kNoThrow);
    }
}

}  // namespace ferri
