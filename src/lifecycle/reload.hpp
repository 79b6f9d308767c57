// Reloading on SIGHUP: the configuration file read and checked as a start would, its credentials
// loaded and its TLS contexts built on a thread of its own; then the engine is handed what changed
// (tunnels started, changed, retired) on its first loop. Live connections keep what they started with.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/model.hpp"
#include "observe/metrics.hpp"
#include "tls/ticket_keys.hpp"
#include "tunnel/balance.hpp"

namespace ferri {

class Fleet;
struct RunningTunnel;

// Every certificate the tunnels run with, for the metrics page: each certificate entry of a TLS
// side, and each CA file with the earliest end among its certificates; one per tunnel label, side
// and file.
std::vector<observe::CertificateExpiry> CertificateExpiries(const Config& cfg);

class Reloader {
  public:
    // `running` is the configuration the tunnels started from, in the fleet's order; `ticketKeys`
    // the keys of its "ticket-keys" file (none without one).
    Reloader(const Config& running, Fleet& fleet, std::shared_ptr<TicketKeys> ticketKeys, bool mono);

    // Any thread: starts a reload on a thread of its own. A request during a reload runs one more
    // once it is over (the file as it is then: the last one wins). `whole`: the whole
    // configuration file (SIGHUP); otherwise the files the running configuration names, read again
    // for their credentials (a change "watch-files" noticed).
    void request(bool whole = true);

    // The files the running configuration names (certificates, keys, CAs, CRLs, ticket keys),
    // resolved; any thread.
    std::vector<std::string> watchedFiles();

    // Called on the reload's thread after each reload that applied a configuration; set before
    // the first request.
    void onApplied(std::function<void(const Config&)> hook) { applied_ = std::move(hook); }

  private:
    void loop();
    void reloadOnce(bool whole);
    // The "ticket-keys" file read again, or the keys in use when it cannot be.
    std::shared_ptr<TicketKeys> reloadTicketKeys();

    Config current_;                          // what the last good reload (or the start) used
    std::vector<RunningTunnel*> running_;     // its tunnels, in its order
    std::shared_ptr<TicketKeys> ticketKeys_;  // what the last reload (or the start) gave the listeners
    Fleet& fleet_;
    bool mono_;
    std::function<void(const Config&)> applied_;
    std::mutex mu_;  // the members below, and current_ for watchedFiles
    bool busy_ = false;
    bool again_ = false;
    bool againWhole_ = false;
};

}  // namespace ferri
