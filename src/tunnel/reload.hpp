// Reloading credentials on SIGHUP: files read and TLS contexts built off the loops, then handed to
// each tunnel's loop for new connections; live connections keep what they started with.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "config/model.hpp"
#include "tunnel/listener.hpp"

namespace ferri {

class Reloader {
  public:
    // `running` is the configuration the tunnels started from, `tunnels` its tunnels in that order.
    Reloader(const Config& running, std::vector<RunningTunnel*> tunnels, bool mono);

    // Any thread: starts a reload on a thread of its own. A request during a reload runs one more
    // once it is over.
    void request();

  private:
    void loop();
    void reloadOnce();

    Config current_;  // what the last good reload (or the start) used; the reload thread's alone
    std::vector<RunningTunnel*> tunnels_;
    bool mono_;
    std::mutex mu_;
    bool running_ = false;
    bool again_ = false;
};

}  // namespace ferri
