// The --check run mode: everything a start would load and try, reported finding by finding,
// without starting a tunnel.
#pragma once

#include <chrono>
#include <string>

#include "config/model.hpp"

namespace ferri {

// The exit status of a check that found at least one error.
constexpr int kExitCheckFailed = 5;

// A certificate that ends within this many days is a warning.
constexpr int kExpiryWarningDays = 30;

// Checks cfg as read from configPath: keys, enumerated values, certificate and key files (asking
// for pass phrases), validity periods, server names, custom strings, CA files, user and group,
// listen endpoints and a test dial of every backend. Writes one line per finding and a summary,
// and returns when no error was found; ends the process with kExitCheckFailed otherwise.
// A dial of a backend whose "timeout" is 0 may take at most dialLimit.
void runCheck(Config& cfg, const std::string& configPath, bool mono,
              std::chrono::milliseconds dialLimit = std::chrono::seconds(10));

}  // namespace ferri
