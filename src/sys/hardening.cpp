// Dumpable flag, identity change and capability drop, with raw system calls so that they can run after fork.
#include "sys/hardening.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

void MakeUndumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

bool HasEffectiveCapability(int cap) {
    CapSets c;
    if (cap < 0 || cap >= 64 || !getCaps(c)) return false;
    return (c.data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

DropResult BecomeUser(uid_t uid, gid_t gid) {
    // Group list, then group, then user: once the user id is given up, the others can no longer change.
    if (HasEffectiveCapability(CAP_SETGID) && ::setgroups(1, &gid) != 0) return {DropStage::kSetgroups, errno};
    if (::setgid(gid) != 0) return {DropStage::kSetgid, errno};
    if (::setuid(uid) != 0) return {DropStage::kSetuid, errno};
    if (const int err = dropCapabilities(); err != 0) return {DropStage::kCapabilities, err};
    return {};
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
        case DropStage::kNone:
            break;
    }
    return Error{"no failure"};
}

}  // namespace ferri
