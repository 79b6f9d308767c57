// The tunnel supervisor: starts every tunnel and waits for a stop signal.
#pragma once

#include <functional>
#include <memory>

#include "config/model.hpp"
#include "tls/ticket_keys.hpp"

namespace ferri {

class Fleet;

// What SIGHUP does, made once the tunnels exist: the process's lifecycle reloads the configuration
// and hands the engine what it built. Called on loop 0; it must not block.
using HangupHandler = std::function<void()>;
using HangupFactory = std::function<HangupHandler(Fleet& fleet)>;

// `build` is the build number the metrics endpoint shows; `ticketKeys` the keys of the
// "ticket-keys" file (none without one).
[[noreturn]] void runDaemon(const Config& cfg, bool mono, bool showPid, int build,
                            std::shared_ptr<TicketKeys> ticketKeys, const HangupFactory& onHangup);

// "drain-timeout" as a reload sets it, for the next stop; any thread.
void SetDrainTimeout(int32_t seconds);
// "drain-grace" likewise.
void SetDrainGrace(int32_t seconds);

}  // namespace ferri
