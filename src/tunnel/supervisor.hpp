// The tunnel supervisor: starts every tunnel and waits for a stop signal.
#pragma once

#include "config/model.hpp"

namespace ferri {

// `build` is the build number the metrics endpoint shows.
[[noreturn]] void runDaemon(const Config& cfg, bool mono, bool showPid, int build = 0);

}  // namespace ferri
