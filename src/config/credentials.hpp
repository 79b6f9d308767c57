// Credential loading: resolving, reading and testing certificate, key and CA files.
#pragma once

#include <string>

#include "config/model.hpp"

namespace ferri {

// Completes cfg with PEM text and pass phrases; ends the process (exit 2) after the first tunnel
// with a problem.
void loadFiles(Config& cfg, const std::string& configPath, bool mono);

}  // namespace ferri
