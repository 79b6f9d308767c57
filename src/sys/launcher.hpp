// Starting the daemon under the target identity.
#pragma once

#include <cstdint>
#include <string>

namespace ferri {

// Writes handoverJson to the hand-over file and starts the daemon; returns once it executes, ends
// the process (exit 4) on any failure.
void launchDaemon(const std::string& handoverJson, uint32_t uid, uint32_t gid, bool mono, bool showPid);

}  // namespace ferri
