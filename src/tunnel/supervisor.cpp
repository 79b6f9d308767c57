// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "tunnel/supervisor.hpp"
#include "console/status.hpp"
namespace ferri {
void runDaemon(const Config&, bool mono, bool) { OutputError(true, 4, mono, "No tunnels were activated."); ExitNow(4); }
}  // namespace ferri
