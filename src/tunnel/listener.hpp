// One tunnel task: its listener and the accept loop that starts a connection task per client.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/model.hpp"
#include "sys/error.hpp"
#include "tls/ticket_keys.hpp"
#include "tunnel/balance.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/published.hpp"

namespace ferri {

// Tunnels whose listener has not failed; set before the first tunnel task starts. The task that
// takes it from 1 to 0 ends the process.
extern std::atomic<int> activeTunnels;

// Pause after a failed accept: 5 ms after a success (zero), then doubling up to one second, so
// a listener out of descriptors neither spins a core nor floods the log.
std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds previous);

// Opens a listening socket on the calling coroutine's executor. An empty address listens on every
// local address (IPv6 and IPv4 together where the system has IPv6); host names are resolved.
asio::awaitable<Result<asio::ip::tcp::acceptor>> OpenListener(const TCPListen& listen);

struct ServerTls;
struct SharedEndpoint;

// A tunnel as the supervisor and a reload reach it. It lives as long as the process. Apart from the
// gate, the published members and `stopped`, its members belong to the tunnel task's loop: other
// threads post there to change them.
struct RunningTunnel {
    RunningTunnel(const Tunnel& t, asio::any_io_executor loop, bool mono);

    asio::any_io_executor loop;                     // the tunnel task's
    Published<const Tunnel> record;                 // what new connections get
    Published<balance::Pool> pool;                  // its servers, when it names several (or balancing keys)
    Published<ServerTls> serverTls;                 // what new handshakes use (TLS listeners)
    std::shared_ptr<TicketKeys> ticketKeys;         // set before the loops run: the file's keys, or the listener's own
    std::vector<asio::any_io_executor> accepting;   // the loop of each accept loop, once the listener is open
    std::vector<asio::ip::tcp::socket*> listeners;  // each accept loop's, while it runs (touched on its loop)
    std::atomic<bool> stopped{false};               // listener closed for a stop
    std::atomic<int64_t> acceptPause{0};            // ms: the accept loops' shared back-off after failures
    // Set on the first tunnel of a listen endpoint several tunnels share (routed by server name):
    // its task starts them all and owns the one listener; the others have no task of their own.
    std::shared_ptr<SharedEndpoint> shared;
    ConnectionGate gate;

    // Set before the tunnel task starts: its place among the tunnels ever run (its counters'
    // index), and whether a reload started it (its listener failing is then a warning alone).
    std::size_t index = 0;
    bool reloaded = false;
    bool healthTask = false;  // the tunnel's loop only: its health checks run
    bool routeOnly = false;   // a route of a shared endpoint, started by the endpoint's first tunnel
    // Any thread may read it.
    enum State { kOpening, kOpen, kFailed, kClosed };
    std::atomic<int> state{kOpening};

    // On `loop`: closes the listener for good; every accept loop ends.
    void closeListener();
};

// Tunnels whose listener has yet to open or fail; the last one to settle calls `onAllSettled`
// (set before the first tunnel task starts).
extern std::atomic<int> settlingTunnels;
extern void (*onAllSettled)();
// Called on the tunnel's loop whenever a listener has opened or failed (set before the first
// tunnel task starts).
extern void (*onTunnelState)();
// Accept loops still running, those that take the last queued clients of a closing listener
// included; any thread.
int AcceptLoopsRunning();

// Body of a tunnel task: opens the listener, then starts one accept loop per worker loop (the
// first on loop `first`, the tunnel task's), each waiting on the one listening socket and serving
// the clients it accepts on its own loop with handleConn. `index` is the tunnel's position in the
// configuration, under which its connections are counted (a reload keeps it, and the label).
asio::awaitable<void> initTunnel(RunningTunnel& run, const Engine& engine, std::size_t first, bool mono,
                                 std::size_t index = 0);

}  // namespace ferri
