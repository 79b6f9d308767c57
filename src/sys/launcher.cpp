// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "sys/launcher.hpp"
#include "console/status.hpp"
namespace ferri {
void launchDaemon(const std::string&, uint32_t, uint32_t, bool mono, bool) { OutputError(true, 4, mono, "Failed to start daemon process."); }
}  // namespace ferri
