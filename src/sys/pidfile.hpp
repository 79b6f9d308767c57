// The "pid-file": the daemon's process id in a file while its tunnels run.
#pragma once

#include <optional>
#include <string>

#include "sys/error.hpp"

namespace ferri {

// Writes "<pid>\n" to path through a new file renamed over it (a stale file is replaced, a reader
// never sees half a number), and remembers path so that RemovePidFile can remove it.
std::optional<Error> WritePidFile(const std::string& path);

// Removes the file WritePidFile wrote, once; nothing before. Async-signal-safe: for the end of the
// process from any thread.
void RemovePidFile();

}  // namespace ferri
