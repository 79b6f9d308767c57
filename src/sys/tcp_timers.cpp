// TCP keep-alive and user time-out on a socket.
#include "sys/tcp_timers.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferri {

namespace {
int set(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : errno;
}
}  // namespace

int SetTcpTimers(int fd, std::optional<int32_t> keepalive, std::optional<int32_t> userTimeout) {
    if (keepalive.value_or(0) > 0) {
        // The kernel's limit for the idle time (MAX_TCP_KEEPIDLE).
        const int32_t idle = *keepalive < 32767 ? *keepalive : 32767;
        if (int e = set(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle)) return e;
        if (int e = set(fd, IPPROTO_TCP, TCP_KEEPINTVL, KeepaliveInterval(idle))) return e;
        if (int e = set(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes)) return e;
        if (int e = set(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
    }
    if (userTimeout.value_or(0) > 0) {
        // In milliseconds; a count of seconds beyond what an int holds is capped there.
        const int64_t ms = static_cast<int64_t>(*userTimeout) * 1000;
        if (int e = set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms))) return e;
    }
    return 0;
}

}  // namespace ferri
