// Readiness and state messages to the service manager (systemd's notify protocol).
#pragma once

#include <string_view>

namespace ferri {

// True when the service manager listens (NOTIFY_SOCKET is set); nothing is sent otherwise.
bool NotifyWanted();

// Sends one state text ("READY=1", "STOPPING=1", ...); failures are ignored, as the service
// manager's absence must not change what the daemon does.
void Notify(std::string_view state);

// "RELOADING=1" with the monotonic time the manager asks for, and "READY=1" once the reload is over.
void NotifyReloading();
void NotifyReady();
void NotifyStopping();

}  // namespace ferri
