// Credential loading: resolving, reading and testing certificate, key and CA files.
#pragma once

#include <string>

#include "config/model.hpp"
#include "sys/error.hpp"

namespace ferri {

// Completes cfg with PEM text and pass phrases; ends the process (exit 2) after the first tunnel
// with a problem.
void loadFiles(Config& cfg, const std::string& configPath, bool mono);

// Loading again for a running daemon: the same names, settings and checks as loadFiles, but
// nothing is printed, asked or ended. A key that its configured pass phrase does not open is tried
// with the pass phrase the same entry had before (`previous`, typed at the start perhaps). The first
// failure is returned, naming its file.
Result<void> ReloadFiles(Config& cfg, const std::string& configPath, const Config& previous);

}  // namespace ferri
