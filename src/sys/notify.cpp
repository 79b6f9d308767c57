// The notify protocol through libsystemd's sd_notify, only when the service manager asks for it.
#include "sys/notify.hpp"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace ferri {

bool NotifyWanted() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

void Notify(std::string_view state) {
    if (!NotifyWanted()) return;
    const std::string text(state);
    sd_notify(0, text.c_str());
}

void NotifyReloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1'000'000LL + now.tv_nsec / 1000;
    Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace ferri
