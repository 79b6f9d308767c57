// Credential loading: resolving, reading and testing certificate, key and CA files.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/model.hpp"
#include "sys/error.hpp"

namespace ferri {

enum class Side { Listen, Connect };
// "listen" or "connect".
const char* SideName(Side side);

// One problem met while loading a tunnel's files.
struct CredentialProblem {
    Side side = Side::Listen;
    std::string file;          // the file at fault as resolved (empty for a missing name)
    std::string what;          // "certificate file", "key file", "CA file" or empty
    std::string message;       // the status line's message, coloured unless mono
    std::string plain;         // the same message without colours
    std::optional<Error> err;  // the error shown under it, naming tunnel, side and file
    std::optional<Error> raw;  // the same error as the operation gave it
};
using CredentialSink = std::function<void(const CredentialProblem&)>;

// Loads tunnel i of cfg in place (normalised verification settings, resolved names, PEM text, pass
// phrases asked for on the terminal), handing every problem to sink; true when there was none.
bool loadTunnelFiles(Tunnel& t, int i, const std::string& configPath, bool mono, const CredentialSink& sink);

// The "ticket-keys" file of cfg, when it names one: resolves the name in cfg against the
// configuration's directory, then reads and checks the file as a start does (the keys, in the
// form the hand-over file carries), for the process that will use the keys: this one in the
// foreground, else the configured user. Without the key, nothing is read and the result is empty.
Result<std::optional<std::string>> LoadTicketKeyFile(Config& cfg, const std::string& configPath, bool foreground);

// Completes cfg with PEM text and pass phrases; ends the process (exit 2) after the first tunnel
// with a problem, every problem reported as a warning. The "ticket-keys" file is checked for the
// process that will use it: this one in the foreground, else the configured user.
void loadFiles(Config& cfg, const std::string& configPath, bool mono, bool foreground);

// Loading again for a running daemon: the same names, settings and checks as loadFiles, but
// nothing is printed, asked or ended. A key that its configured pass phrase does not open is tried
// with the pass phrase the same entry had before (`previous`, typed at the start perhaps). The first
// failure is returned, naming its file.
Result<void> ReloadFiles(Config& cfg, const std::string& configPath, const Config& previous);

}  // namespace ferri
