// The --showcfg configuration display.
#pragma once

#include <string>

namespace ferri {

void showConfig(const std::string& configPath, bool mono, bool passphrase);

}  // namespace ferri
