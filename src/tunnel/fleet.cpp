// Starting, changing and retiring tunnels while the others run.
#include "tunnel/fleet.hpp"

#include <chrono>

#include "config/endpoint.hpp"
#include "observe/events.hpp"
#include "sys/tcp_timers.hpp"
#include "tunnel/health.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tls_stream.hpp"

namespace ferri {

RunningTunnel& Fleet::add(const Tunnel& t, std::shared_ptr<TicketKeys> keys) {
    const std::size_t i = tunnels_.size();
    RunningTunnel& run = tunnels_.emplace_back(t, engine_.loop(i).get_executor(), mono_);
    run.index = i;
    // Without the file each listener has rotating keys of its own, kept across reloads so that a
    // reload does not end every client's resumption.
    run.ticketKeys = keys ? std::move(keys) : std::make_shared<RotatingTicketKeys>();
    retired_.push_back(false);
    labels_.push_back(LogLabel(t));
    if (run.pool) balance::Publish(i, LogLabel(t), run.pool);
    return run;
}

void Fleet::share(const std::vector<std::size_t>& group, std::shared_ptr<SharedEndpoint> endpoint) {
    for (std::size_t k = 0; k < group.size(); ++k) {
        RunningTunnel& run = tunnels_[group[k]];
        run.loop = engine_.loop(group.front()).get_executor();
        run.gate.bind(run.loop);
        run.routeOnly = k > 0;
    }
    tunnels_[group.front()].shared = std::move(endpoint);
}

void Fleet::spawn(RunningTunnel& run) {
    // A route of a shared endpoint is started by the task of the endpoint's first tunnel.
    if (!run.routeOnly) asio::co_spawn(run.loop, initTunnel(run, engine_, run.index, mono_, run.index), Rethrow);
    // Only a tunnel that names several servers or a balancing key has health to check.
    if (run.pool) {
        run.healthTask = true;
        asio::co_spawn(run.loop, RunHealthChecks(run, mono_), Rethrow);
    }
}

void Fleet::startAll() {
    for (RunningTunnel& run : tunnels_) spawn(run);
}

RunningTunnel& Fleet::start(TunnelBuild build, std::shared_ptr<TicketKeys> keys) {
    RunningTunnel& run = add(*build.record, std::move(keys));
    run.reloaded = true;
    run.record = std::move(build.record);
    if (build.pool) {
        run.pool = std::move(build.pool);
        balance::Publish(run.index, LogLabel(*run.record.load()), run.pool);
    }
    run.serverTls = std::move(build.tls);
    spawn(run);
    return run;
}

void Fleet::change(RunningTunnel& run, TunnelBuild build) {
    labels_[run.index] = LogLabel(*build.record);
    balance::Publish(run.index, LogLabel(*build.record), build.pool);
    const std::shared_ptr<const Tunnel> before = run.record.load();
    const TCPListen& l = build.record->Listen;
    run.gate.reset(Name(*build.record), l.MaxConnections.value_or(0));
    // Published at once for the accept loops of every worker: a client that connects once the
    // reload has been reported gets the new record and context, whichever worker takes it.
    run.record = build.record;
    run.pool = build.pool;
    run.serverTls = std::move(build.tls);
    const bool timers = l.Keepalive != before->Listen.Keepalive || l.UserTimeout != before->Listen.UserTimeout;
    asio::post(run.loop, [this, &run, timers, unix = IsUnixAddress(l.Addr), record = std::move(build.record)] {
        // Keep-alive and the user time-out live on the listening socket, which clients inherit; the
        // first accept loop's descriptor is this loop's.
        if (timers && !unix && !run.listeners.empty() && run.listeners[0] != nullptr) {
            SetTcpTimers(run.listeners[0]->native_handle(), record->Listen.Keepalive, record->Listen.UserTimeout);
        }
        if (run.pool && !run.healthTask && !run.stopped) {
            run.healthTask = true;
            asio::co_spawn(run.loop, RunHealthChecks(run, mono_), Rethrow);
        }
    });
}

void Fleet::retire(RunningTunnel& run, int32_t drainSeconds) {
    retired_[run.index] = true;
    balance::Publish(run.index, LogLabel(*run.record.load()), nullptr);
    asio::post(run.loop, [&run] { run.closeListener(); });
    if (drainSeconds <= 0) return;
    // The pairs left at the drain's end are cut on every loop, as a stop would.
    auto timer = std::make_shared<asio::steady_timer>(engine_.loop(0), std::chrono::seconds(drainSeconds));
    timer->async_wait([this, timer, gate = &run.gate](const std::error_code& ec) {
        if (ec) return;
        for (std::size_t i = 0; i < engine_.size(); ++i) asio::post(engine_.loop(i), [gate] { CutPairsOf(gate); });
    });
}

void Fleet::publishReadiness() {
    bool ready = settled_;
    for (const RunningTunnel& run : tunnels_) {
        if (!retired_[run.index] && run.state.load() != RunningTunnel::kOpen) ready = false;
    }
    observe::SetReady(ready);
}

}  // namespace ferri
