// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "config/discovery.hpp"
#include "console/status.hpp"
namespace ferri {
Result<void> ReadConfigFile(const std::string&, Config&) { return Err({"not implemented"}); }
void readConfig(const std::string&, bool mono, Config&, std::string&) { OutputError(true, 2, mono, "Cannot find configuration file."); }
}  // namespace ferri
