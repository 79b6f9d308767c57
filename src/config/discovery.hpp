// Which configuration file the run uses, and reading it.
#pragma once

#include <string>

#include "config/model.hpp"
#include "sys/error.hpp"

namespace ferri {

// Reads the file at path through the preprocessor into cfg (in place).
Result<void> ReadConfigFile(const std::string& path, Config& cfg);

// Fills cfg and configPath from the --config value or the search; ends the process on failure, with
// exitCode when it is not 0 and otherwise with the code of the failure.
void readConfig(const std::string& configOption, bool mono, Config& cfg, std::string& configPath, int exitCode = 0);

}  // namespace ferri
