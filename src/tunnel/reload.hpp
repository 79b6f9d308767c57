// Reloading credentials on SIGHUP: files read and TLS contexts built off the loops, then handed to
// each tunnel's loop for new connections; live connections keep what they started with.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "config/model.hpp"
#include "observe/metrics.hpp"
#include "tls/ticket_keys.hpp"
#include "tunnel/listener.hpp"

namespace ferri {

// Every certificate the tunnels run with, for the metrics page: each certificate entry of a TLS
// side, and each CA file with the earliest end among its certificates; one per tunnel label, side
// and file.
std::vector<observe::CertificateExpiry> CertificateExpiries(const Config& cfg);

class Reloader {
  public:
    // `running` is the configuration the tunnels started from, `tunnels` its tunnels in that order,
    // `ticketKeys` the keys of its "ticket-keys" file (none without one).
    Reloader(const Config& running, std::vector<RunningTunnel*> tunnels, std::shared_ptr<TicketKeys> ticketKeys,
             bool mono);

    // Any thread: starts a reload on a thread of its own. A request during a reload runs one more
    // once it is over.
    void request();

  private:
    void loop();
    void reloadOnce();
    // The "ticket-keys" file read again, or the keys in use when it cannot be.
    std::shared_ptr<TicketKeys> reloadTicketKeys();

    Config current_;  // what the last good reload (or the start) used; the reload thread's alone
    std::vector<RunningTunnel*> tunnels_;
    std::shared_ptr<TicketKeys> ticketKeys_;             // what the last reload (or the start) gave the listeners
    std::vector<std::shared_ptr<balance::Pool>> pools_;  // what the last reload (or the start) gave the tunnels
    bool mono_;
    std::mutex mu_;
    bool running_ = false;
    bool again_ = false;
};

}  // namespace ferri
