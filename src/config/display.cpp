// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "config/display.hpp"
namespace ferri {
void showConfig(const std::string&, bool, bool) {}
}  // namespace ferri
