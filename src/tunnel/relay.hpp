// The byte relay: copies both ways between a client and its backend, then closes both.
#pragma once

#include <cstddef>
#include <memory>

#include "observe/events.hpp"
#include "tunnel/stream.hpp"

namespace ferri {

// Takes both connections and starts one copy task per direction on the executor of conn_in's
// socket (the caller's loop), then returns. A clean end of stream is passed on as a half-close
// while the other direction keeps running; an error on either side closes both at once. Once
// both directions have ended, conn_to is closed first, then conn_in. `tuned` says that plain
// sockets are already non-blocking with Nagle's algorithm off, as the listener and dialer make them;
// otherwise the relay sets both. `obs` is told the bytes passed on and, once the pair is over,
// how it ended (or that the client's handshake failed, or that the backend refused us at once).
void pipeAndClose(std::unique_ptr<Stream> conn_in, std::unique_ptr<Stream> conn_to, bool tuned = false,
                  observe::Conn obs = {});

// Pipes and buffers the relay holds on the calling thread's loop right now (not those kept spare):
// idle connections hold none.
std::size_t PipesHeld();
std::size_t BuffersHeld();

}  // namespace ferri
