// SIGHUP held back during the start.
#include "sys/hangup.hpp"

#include <csignal>

namespace ferri {

namespace {

sigset_t hangupOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void HoldHangup() {
    const sigset_t set = hangupOnly();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseHangup() {
    const sigset_t set = hangupOnly();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace ferri
