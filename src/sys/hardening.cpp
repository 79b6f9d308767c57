// Dumpable flag, identity change and capability drop, with raw system calls so that they can run after fork.
#include "sys/hardening.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace ferri {

namespace {

// Version 3 of the capability interface describes 64 capabilities in two 32-bit words.
struct CapSets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool getCaps(CapSets& c) { return ::syscall(SYS_capget, &c.header, c.data) == 0; }

// Ambient capabilities survive an exec into a program without file capabilities, so they are
// checked one by one; the kernel answers EINVAL past the last capability it knows.
bool anyAmbient() {
    for (int cap = 0; cap < 64; ++cap) {
        const int r = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (r < 0) return false;
        if (r > 0) return true;
    }
    return false;
}

int dropCapabilities() {
    // A kernel without ambient capabilities (before 4.3) has none to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
    CapSets none;
    if (::syscall(SYS_capset, &none.header, none.data) != 0) return errno;
    CapSets now;
    if (!getCaps(now)) return errno;
    for (const auto& d : now.data) {
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return EPERM;
    }
    if (anyAmbient()) return EPERM;
    return 0;
}

// Keeps CAP_NET_BIND_SERVICE alone, in every set the daemon's executable inherits it through:
// the ambient set needs it permitted and inheritable.
int keepBindServiceOnly() {
    constexpr unsigned kBit = 1U << CAP_NET_BIND_SERVICE;
    static_assert(CAP_NET_BIND_SERVICE < 32);
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
    CapSets one;
    one.data[0].effective = one.data[0].permitted = one.data[0].inheritable = kBit;
    if (::syscall(SYS_capset, &one.header, one.data) != 0) return errno;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0) return errno;
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return errno;
    CapSets now;
    if (!getCaps(now)) return errno;
    if (now.data[0].effective != kBit || now.data[0].permitted != kBit || now.data[0].inheritable != kBit) return EPERM;
    if (now.data[1].effective != 0 || now.data[1].permitted != 0 || now.data[1].inheritable != 0) return EPERM;
    for (int cap = 0; cap < 64; ++cap) {
        const int r = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (r < 0) break;
        if ((r > 0) != (cap == CAP_NET_BIND_SERVICE)) return EPERM;
    }
    return 0;
}

}  // namespace

void MakeUndumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

bool HasEffectiveCapability(int cap) {
    CapSets c;
    if (cap < 0 || cap >= 64 || !getCaps(c)) return false;
    return (c.data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

DropResult BecomeUser(uid_t uid, gid_t gid, bool keepBindService) {
    // Group list, then group, then user: once the user id is given up, the others can no longer change.
    if (HasEffectiveCapability(CAP_SETGID) && ::setgroups(1, &gid) != 0) return {DropStage::kSetgroups, errno};
    if (::setgid(gid) != 0) return {DropStage::kSetgid, errno};
    // Leaving user 0 empties the permitted set unless it is asked to stay for the moment.
    if (keepBindService && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return {DropStage::kKeepBindService, errno};
    if (::setuid(uid) != 0) return {DropStage::kSetuid, errno};
    if (keepBindService) {
        if (const int err = keepBindServiceOnly(); err != 0) return {DropStage::kKeepBindService, err};
        return {};
    }
    if (const int err = dropCapabilities(); err != 0) return {DropStage::kCapabilities, err};
    return {};
}

int UnprivilegedPortStart() {
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 0;
    if (in >> start && start >= 0) return start;
    return 1024;
}

bool NeedsBindService(const std::vector<int32_t>& ports) {
    const int start = UnprivilegedPortStart();
    for (const int32_t p : ports) {
        if (p > 0 && p < start) return true;
    }
    return false;
}

Error DropError(const DropResult& r, uid_t uid, gid_t gid) {
    switch (r.stage) {
        case DropStage::kSetgroups:
            return Error{"setgroups " + std::to_string(gid) + ": " + ErrnoText(r.err), r.err};
        case DropStage::kSetgid:
            return Error{"setgid " + std::to_string(gid) + ": " + ErrnoText(r.err), r.err};
        case DropStage::kSetuid:
            return Error{"setuid " + std::to_string(uid) + ": " + ErrnoText(r.err), r.err};
        case DropStage::kCapabilities:
            return Error{"drop capabilities: " + ErrnoText(r.err) + " (the daemon would keep privileges)", r.err};
        case DropStage::kKeepBindService:
            return Error{"keep CAP_NET_BIND_SERVICE alone: " + ErrnoText(r.err) +
                             " (a port below the unprivileged port start needs it)",
                         r.err};
        case DropStage::kNone:
            break;
    }
    return Error{"no failure"};
}

}  // namespace ferri
