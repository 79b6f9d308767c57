// Server choice and health.
#include "tunnel/balance.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace ferri::balance {

namespace {

std::optional<asio::ip::address> numericAddress(const std::string& host) {
    // A scoped IPv6 address names an interface, whose index is looked up at each dial.
    if (host.find('%') != std::string::npos) return std::nullopt;
    std::error_code ec;
    // An empty host means this machine, as for a listener (and as the dial reads it).
    auto a = asio::ip::make_address(host.empty() ? "127.0.0.1" : host.c_str(), ec);
    if (ec) return std::nullopt;
    return a;
}

}  // namespace

Server::Server(std::string text, std::string host, int32_t port)
    : text(std::move(text)), host(std::move(host)), port(port), address(numericAddress(this->host)) {}

std::shared_ptr<Pool> MakePool(const Tunnel& t, const Pool* previous) {
    const TCPConnect& c = t.Connect;
    if (!c.Servers && !c.Balance && !c.HealthCheck) return nullptr;
    auto pool = std::make_shared<Pool>();
    pool->mode = c.Balance.value_or(BalanceMode::Failover);
    pool->healthCheck = c.HealthCheck.value_or(0);
    auto add = [&](std::string host, int32_t port) {
        std::string text = Endpoint(host, port);
        for (const auto& s : pool->servers)
            if (s->text == text) return;  // listed twice: one server
        if (previous != nullptr) {
            for (const auto& s : previous->servers) {
                if (s->text == text) {
                    pool->servers.push_back(s);
                    return;
                }
            }
        }
        pool->servers.push_back(std::make_shared<Server>(std::move(text), std::move(host), port));
    };
    add(c.Addr, c.Port);
    if (c.Servers) {
        for (const std::string& entry : *c.Servers) {
            // Checked when decoded; an entry that does not parse (a hand-made record) is left out.
            if (auto ep = ParseEndpointText(entry)) add(ep->host, ep->port);
        }
    }
    if (previous != nullptr) pool->next.store(previous->next.load(std::memory_order_relaxed));
    return pool;
}

namespace {

// `now()` gives the time in milliseconds; it is asked only when a server is down.
template <class Now>
Plan choose(Pool& pool, Now now) {
    Plan plan;
    const auto n = static_cast<uint32_t>(pool.servers.size());
    if (n == 0) return plan;
    // The trial dial of a down server whose back-off has passed: the first client to claim it.
    if (pool.healthCheck == 0) {
        std::optional<int64_t> clock;
        for (uint32_t i = 0; i < n; ++i) {
            Server& s = *pool.servers[i];
            if (!s.down.load(std::memory_order_acquire)) continue;
            if (!clock) clock = now();
            const int64_t nowMs = *clock;
            int64_t at = s.retryAtMs.load(std::memory_order_relaxed);
            if (at > nowMs) continue;
            const int64_t until = nowMs + std::max<int64_t>(s.backoffMs.load(std::memory_order_relaxed), 1);
            if (s.retryAtMs.compare_exchange_strong(at, until, std::memory_order_acq_rel)) plan.push(i);
        }
    }
    const std::size_t trials = plan.size();
    uint32_t i = pool.mode == BalanceMode::RoundRobin ? pool.next.fetch_add(1, std::memory_order_relaxed) % n : 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (!pool.servers[i]->down.load(std::memory_order_acquire)) plan.push(i);
        if (++i == n) i = 0;
    }
    if (pool.mode == BalanceMode::LeastConnections) {
        // Insertion sort of the servers that are up by live pairs; stable, so ties stay as listed.
        for (std::size_t a = trials + 1; a < plan.size(); ++a) {
            const uint32_t v = plan[a];
            const int64_t live = pool.servers[v]->live.load(std::memory_order_relaxed);
            std::size_t b = a;
            while (b > trials && pool.servers[plan[b - 1]]->live.load(std::memory_order_relaxed) > live) {
                plan.at(b) = plan[b - 1];
                --b;
            }
            plan.at(b) = v;
        }
    }
    if (plan.size() == 0) {
        for (uint32_t k = 0; k < n; ++k) plan.push(k);
    }
    return plan;
}

}  // namespace

Plan Choose(Pool& pool, int64_t nowMs) {
    return choose(pool, [nowMs] { return nowMs; });
}

Plan ChooseWithClock(Pool& pool, int64_t (*clockMs)()) { return choose(pool, clockMs); }

Change Report(const Pool& pool, Server& server, bool ok, int64_t nowMs, bool check) {
    if (ok) {
        // Written only when they change: a success of a healthy server (every dial but a few)
        // leaves the server's line as every loop reads it.
        if (server.failures.load(std::memory_order_relaxed) != 0) server.failures.store(0, std::memory_order_relaxed);
        bool wasDown = true;
        if (server.down.load(std::memory_order_acquire) &&
            server.down.compare_exchange_strong(wasDown, false, std::memory_order_acq_rel)) {
            server.backoffMs.store(0, std::memory_order_relaxed);
            return Change::Up;
        }
        return Change::None;
    }
    if (!check) server.dialFailures.fetch_add(1, std::memory_order_relaxed);
    const int32_t failures = server.failures.fetch_add(1, std::memory_order_relaxed) + 1;
    if (server.down.load(std::memory_order_acquire)) {
        // A failed trial (or check) of a down server: wait twice as long for the next trial.
        const int64_t backoff =
            std::min(kMaxBackoffMs, std::max(kFirstBackoffMs, server.backoffMs.load(std::memory_order_relaxed) * 2));
        server.backoffMs.store(backoff, std::memory_order_relaxed);
        server.retryAtMs.store(nowMs + backoff, std::memory_order_relaxed);
        return Change::None;
    }
    if (failures < kFailuresToDown) return Change::None;
    server.backoffMs.store(kFirstBackoffMs, std::memory_order_relaxed);
    server.retryAtMs.store(nowMs + kFirstBackoffMs, std::memory_order_relaxed);
    bool wasDown = false;
    if (!server.down.compare_exchange_strong(wasDown, true, std::memory_order_acq_rel)) return Change::None;
    for (const auto& s : pool.servers)
        if (!s->down.load(std::memory_order_acquire)) return Change::Down;
    return Change::AllDown;
}

namespace {
std::mutex gPublishedMu;
std::vector<std::pair<std::string, std::shared_ptr<Pool>>> gPublished;
}  // namespace

void Publish(std::size_t tunnel, std::string label, std::shared_ptr<Pool> pool) {
    std::lock_guard lock(gPublishedMu);
    if (gPublished.size() <= tunnel) gPublished.resize(tunnel + 1);
    gPublished[tunnel] = {std::move(label), std::move(pool)};
}

std::vector<observe::ServerSeries> PublishedSeries() {
    std::lock_guard lock(gPublishedMu);
    std::vector<observe::ServerSeries> out;
    for (const auto& [label, pool] : gPublished) {
        if (!pool) continue;
        for (const auto& s : pool->servers) {
            out.push_back({label, s->text, !s->down.load(std::memory_order_relaxed),
                           s->live.load(std::memory_order_relaxed), s->dialFailures.load(std::memory_order_relaxed)});
        }
    }
    return out;
}

}  // namespace ferri::balance
