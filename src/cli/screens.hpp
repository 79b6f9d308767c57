// Version line, usage screen and the build number taken from revision stamps.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace ferri {

inline constexpr std::string_view kVersionText = "1.1";

// Raises build to the revision in stamp ("$Rev: 6137 $") when that is higher.
void GetBuild(std::string_view stamp, int& build);

// The process-wide build number, taken from every module's stamp at start.
int& BuildNumber();
// Feeds the main module's stamp (before option parsing) or the other modules' (after).
void TakeMainStamp();
void TakeOtherStamps();

std::string VersionLine(int build, bool mono);
// The usage screen; execDir is ExecDir()'s result.
std::string UsageScreen(const Result<std::string>& execDir);

void showVersion(bool mono);
void showUsage();

}  // namespace ferri
