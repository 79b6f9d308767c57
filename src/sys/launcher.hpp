// Starting the daemon under the target identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ferri {

// How long the launcher waits for the daemon to report that its tunnels started.
constexpr std::chrono::seconds kStartReportLimit{30};

// What the launcher hands on besides the configuration.
struct LaunchPlan {
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool mono = false;
    bool showPid = false;
    // The daemon keeps CAP_NET_BIND_SERVICE (and nothing else): a listener needs a privileged port.
    bool keepBindService = false;
};

// Writes the hand-over file (handover gets the descriptor number of the pipe the daemon reports its
// start through and returns the file's text) and starts the daemon, then waits until the daemon
// reports that its tunnels started (returns 0) or ends first (returns its exit status). Waiting
// longer than kStartReportLimit is reported as a warning and returns 4; the daemon goes on. Ends
// the process (exit 4) when the daemon cannot be started.
int launchDaemon(const std::function<std::string(int reportFd)>& handover, const LaunchPlan& plan);

}  // namespace ferri
