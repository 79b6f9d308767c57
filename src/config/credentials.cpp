// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "config/credentials.hpp"
namespace ferri {
void loadFiles(Config&, const std::string&, bool) {}
}  // namespace ferri
