// Process hardening: no debugger or core dump for a process holding keys, no privilege passed to the
// daemon but the one to bind ports below 1024 when its tunnels need it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "sys/error.hpp"

namespace ferri {

// Keeps other processes of the same user from attaching to this one or reading its memory, and
// keeps it from writing core files. Cannot fail on Linux.
void MakeUndumpable();

// The steps of becoming the daemon's user in a forked child, in order; the child reports the one
// that failed.
enum class DropStage : int { kNone, kSetgroups, kSetgid, kSetuid, kCapabilities, kKeepBindService };

struct DropResult {
    DropStage stage = DropStage::kNone;
    int err = 0;
};

// Becomes uid and gid for good, then gives up every capability, ambient ones included; with
// keepBindService, all but CAP_NET_BIND_SERVICE, which stays permitted, effective, inheritable and
// ambient so that it survives the exec of the daemon. The supplementary groups become gid alone
// whenever this process holds CAP_SETGID (root always does); without it they are left as they are.
// Only async-signal-safe calls: for use between fork and exec.
DropResult BecomeUser(uid_t uid, gid_t gid, bool keepBindService = false);

// The lowest port a process without CAP_NET_BIND_SERVICE may bind: the kernel's
// ip_unprivileged_port_start, 1024 when it cannot be read.
int UnprivilegedPortStart();

// Whether a listener on one of the ports needs CAP_NET_BIND_SERVICE: a port from 1 up to below
// UnprivilegedPortStart() (0 asks for any free port and needs none).
bool NeedsBindService(const std::vector<int32_t>& ports);

// Whether this process holds the capability in its effective set; async-signal-safe.
bool HasEffectiveCapability(int cap);

// The message of a failed step, as a user reads it.
Error DropError(const DropResult& r, uid_t uid, gid_t gid);

}  // namespace ferri
