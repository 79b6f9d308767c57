// The running tunnels as a whole: those of the start, and those a reload adds, changes or retires.
// The engine receives records and contexts built elsewhere; it reads no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "config/model.hpp"
#include "tls/ticket_keys.hpp"
#include "tunnel/balance.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/listener.hpp"

namespace ferri {

// What a tunnel runs with for new connections: its record and what was built from it.
struct TunnelBuild {
    std::shared_ptr<const Tunnel> record;
    std::shared_ptr<ServerTls> tls;  // TLS listeners: the contexts new handshakes use
    std::shared_ptr<balance::Pool> pool;
};

class Fleet {
  public:
    Fleet(const Engine& engine, bool mono) : engine_(engine), mono_(mono) {}

    // Before the loops run: a tunnel of the start (its task starts with startAll).
    RunningTunnel& add(const Tunnel& t, std::shared_ptr<TicketKeys> keys);
    void startAll();
    // Before the loops run: the tunnels at `group` (indices) share one listen endpoint. They run on
    // the loop of the first, whose task opens the listener and starts them all.
    void share(const std::vector<std::size_t>& group, std::shared_ptr<SharedEndpoint> endpoint);

    // Every tunnel ever run, in order of their index; a deque never moves its elements. Loop 0 only
    // once the loops run.
    std::deque<RunningTunnel>& all() { return tunnels_; }

    // Loop 0 only (a reload posts there). A new tunnel: its listener opens on a loop of its own; a
    // bind failure is a warning for it alone.
    RunningTunnel& start(TunnelBuild build, std::shared_ptr<TicketKeys> keys);
    // New connections of a running tunnel get what is built; live pairs keep what they have.
    void change(RunningTunnel& run, TunnelBuild build);
    // A tunnel no longer configured stops accepting; its live pairs finish, or are cut after
    // `drainSeconds` when it is above 0.
    void retire(RunningTunnel& run, int32_t drainSeconds);
    bool retired(const RunningTunnel& run) const { return retired_[run.index]; }
    // Loop 0 only: the label of every tunnel index, as counted.
    const std::vector<std::string>& labels() const { return labels_; }

    // Loop 0 only: whether every tunnel that should run has its listener open; published to the
    // health endpoint.
    void publishReadiness();
    // Any thread: runs `fn` on loop 0.
    template <class F>
    void onLoopZero(F&& fn) {
        asio::post(engine_.loop(0), std::forward<F>(fn));
    }
    bool mono() const { return mono_; }

    // Loop 0 only: the start has settled (each listener open or failed).
    void settled() { settled_ = true; }

  private:
    void spawn(RunningTunnel& run);

    const Engine& engine_;
    bool mono_;
    std::deque<RunningTunnel> tunnels_;
    std::vector<bool> retired_;
    std::vector<std::string> labels_;  // by index: retired by a reload, or failed and replaced
    bool settled_ = false;
};

}  // namespace ferri
