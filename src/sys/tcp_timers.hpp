// TCP keep-alive and user time-out on a socket ("keepalive", "user-timeout").
#pragma once

#include <cstdint>
#include <optional>

namespace ferri {

// Keep-alive probes after `keepalive` idle seconds, every keepalive/3 seconds (at least 1), 3 of
// them; TCP_USER_TIMEOUT of `userTimeout` seconds. Absent or 0 leaves the system's default. Returns
// 0 or the errno of the first option refused. Set on a listener, accepted sockets inherit them.
int SetTcpTimers(int fd, std::optional<int32_t> keepalive, std::optional<int32_t> userTimeout);

constexpr int kKeepaliveProbes = 3;
inline int KeepaliveInterval(int32_t keepalive) { return keepalive / 3 > 0 ? keepalive / 3 : 1; }

}  // namespace ferri
