// SIGHUP from the first line of main until the daemon's reload handler takes it over.
#pragma once

namespace ferri {

// Holds SIGHUP back (blocks it) in the calling thread and every thread it starts later, so that a
// SIGHUP during the start (reading files, decrypting keys, opening listeners) neither ends the
// process, as its default action would, nor is lost: it stays pending. Call first thing in main.
void HoldHangup();

// Lets SIGHUP through to the calling thread again; one held since HoldHangup is delivered at once
// (to the handler that must be installed by then: the reload's).
void ReleaseHangup();

}  // namespace ferri
