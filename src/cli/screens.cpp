// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "cli/screens.hpp"
namespace ferri {
void GetBuild(std::string_view, int&) {}
int& BuildNumber() { static int b = 0; return b; }
void TakeMainStamp() {}
void TakeOtherStamps() {}
std::string VersionLine(int, bool) { return {}; }
std::string UsageScreen(const Result<std::string>&) { return {}; }
void showVersion(bool) {}
void showUsage() {}
}  // namespace ferri
