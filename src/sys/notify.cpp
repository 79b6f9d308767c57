// The notify protocol through libsystemd's sd_notify, only when the service manager asks for it.
#include "sys/notify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace ferri {

// State messages go through Notify, which drops them while NOTIFY_SOCKET is unset or empty. The
// start report is a separate channel: a pipe descriptor kept in startReport, which SetStartReport
// has to store before ReportStarted takes it out and writes to it.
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

namespace {
std::atomic<int> startReport{-1};
}  // namespace

void SetStartReport(int fd) {
    struct stat st {};
    // Descriptors 0 to 2 are refused even when they are pipes, since ReportStarted would later
    // close a standard stream.
    if (fd < 3 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    startReport.store(fd);
}

void ReportStarted() {
    // The exchange gives the descriptor to a single caller.
    const int fd = startReport.exchange(-1);
    if (fd < 0) return;
    const char byte = '1';
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace ferri
