// Active health checks of a tunnel's servers, on the tunnel task's loop.
#pragma once

#include <asio.hpp>

#include "tunnel/listener.hpp"

namespace ferri {

// Every "health-check" seconds, checks each server of the tunnel's current pool: a connect, plus
// the TLS handshake with the connect side's full policy for a TLS connect side, within its
// "timeout" (10 s without one), then a clean close; no byte of payload and no PROXY header. The
// outcome counts towards the server's health as a dial's does, without a dial-failure line. A
// server still being checked when its next turn comes is skipped. Runs until the tunnel stops; a
// reload's new interval takes effect after the current wait.
asio::awaitable<void> RunHealthChecks(RunningTunnel& run, bool mono);

}  // namespace ferri
