// The daemon's life around the engine: what it reads before the tunnels start, and what SIGHUP
// and a change of a watched file read again while they run.
#pragma once

#include "config/model.hpp"

namespace ferri {

// Reads what the engine needs beyond the configuration (the "ticket-keys" file, for a daemon
// started by hand), runs the tunnels and reloads on SIGHUP; `build` is the build number the
// metrics endpoint shows. Never returns.
[[noreturn]] void RunDaemon(const Config& cfg, bool mono, bool showPid, int build = 0);

}  // namespace ferri
