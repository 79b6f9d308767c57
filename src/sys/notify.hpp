// Readiness and state messages to the service manager (systemd's notify protocol), and the start
// report to the launcher.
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

// The launcher's start report: a pipe it waits on, given to the daemon by descriptor number. Taken
// only when fd is a pipe; closed at any exec.
void SetStartReport(int fd);
// Writes one byte to the start report and closes it; later calls do nothing. The launcher then
// ends with status 0. Without a report pipe, nothing.
void ReportStarted();

}  // namespace ferri
