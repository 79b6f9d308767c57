// The byte relay: copies both ways between a client and its backend, then closes both.
#pragma once

#include <cstddef>
#include <memory>

#include "observe/events.hpp"
#include "tunnel/balance.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/stream.hpp"

namespace ferri {

// Takes both connections and starts one copy task per direction on the executor of conn_in's
// socket (the caller's loop), then returns. A clean end of stream is passed on as a half-close
// while the other direction keeps running; an error on either side closes both at once. Once
// both directions have ended, conn_to is closed first, then conn_in. `tuned` says that plain
// sockets are already non-blocking with Nagle's algorithm off, as the listener and dialer make them;
// otherwise the relay sets both.
// `limits`: the pair's ticket of its tunnel's gate, held until both are closed, and the seconds of
// silence in both directions after which the pair is closed (0: none).
// `obs` is told the bytes passed on and, once the pair is over, how it ended (or that the backend
// refused us at once).
// timers: which sides have TCP keep-alive (kKeepaliveBit) or a user time-out (kUserTimeoutBit) set,
// the client's in bits 0-1, the backend's in bits 2-3, so that a side they drop ends the pair under
// a reason of their own.
inline constexpr unsigned kKeepaliveBit = 1, kUserTimeoutBit = 2;
struct PairLimits {
    PairTicket ticket;
    int32_t idleTimeout = 0;
    uint8_t timers = 0;
    balance::LiveTicket server;  // the pair's backend server, counted while the pair lives
};
void pipeAndClose(std::unique_ptr<Stream> conn_in, std::unique_ptr<Stream> conn_to, bool tuned = false,
                  PairLimits limits = {}, observe::Conn obs = {});

// For a stop: closes every pair of the calling thread's loop that reports to the observers (a TLS
// side with its close_notify); each is reported as ended by the stop once its tasks have let go.
void CutPairsForStop();

// Pipes and buffers the relay holds on the calling thread's loop right now (not those kept spare):
// idle connections hold none.
// For a tunnel removed by a reload, at its drain's end: closes the pairs of the calling thread's
// loop that hold a ticket of `gate`, as a stop does.
void CutPairsOf(const ConnectionGate* gate);

std::size_t PipesHeld();
std::size_t BuffersHeld();

}  // namespace ferri
