// The tunnel supervisor: starts every tunnel and waits for a stop signal.
#pragma once

#include "config/model.hpp"

namespace ferri {

[[noreturn]] void runDaemon(const Config& cfg, bool mono, bool showPid);

}  // namespace ferri
