// What the engine tells the observers: a connection accepted, a dial or handshake failed, a pair
// ended. Counters and the connection log are fed from here; nothing here knows a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "observe/connlog.hpp"
#include "observe/counters.hpp"
#include "observe/metrics.hpp"

namespace ferri::observe {

// Starts what the configuration asks for, before the loops run: the log's writing thread
// ("log-connections"), the counters and the endpoint ("metrics"). Aborts (exit 2) on an
// endpoint text that cannot be read; a listener that cannot be opened is a warning.
void Start(const Config& cfg, int build, bool mono);
// A reload: the log turned on or off ("log-connections"), the endpoint opened, moved or closed
// ("metrics"; one that cannot be opened is a warning and the old one goes on), and the labels of
// every tunnel index the engine counts under. Warnings only, never an end. One thread at a time.
void Apply(const Config& cfg, const std::vector<std::string>& labels, bool mono);
// The metrics endpoint text being served now (empty without one).
std::string MetricsServing();

// Health, as /healthz and /readyz report it: `loops` worker loops each call Beat once a second
// (live while every one has beaten within ten seconds); ready as the supervisor says, until a stop.
void SetLoops(std::size_t loops);
void Beat(std::size_t loop);
void SetReady(bool ready);
void SetStopping();

// Opens the connection log's file again before its next line (SIGUSR1, after a rotation).
void ReopenLog();

// The certificates the tunnels run with, for the metrics page: set before the loops run and again
// after every reload; any thread.
void SetCertificates(std::vector<CertificateExpiry> certificates);

// Whether ended connections are logged; the engine gathers addresses and TLS details only then.
bool Logging();

// Where a scrape finds the figures of each tunnel's backend servers; set once the tunnels exist
// (any thread may set it; a scrape before that shows none).
using ServerSource = std::vector<ServerSeries> (*)();
void SetServerSource(ServerSource source);

// Before the process ends: lets the log's thread write what is queued, for `limit` at most.
void SettleLog(std::chrono::milliseconds limit);

// What the log line of a connection shows beyond its counts; made only while the log is on.
struct ConnDetails {
    std::chrono::steady_clock::time_point start;
    std::string tunnel;   // the tunnel label
    std::string client;   // address:port
    std::string backend;  // address:port
    TlsInfo tls[kSides];  // by Side
};

// One connection as the engine reports it, from the dial to its end. It lives with the
// connection on the connection's thread; exactly one of DialFailed, HandshakeFailed and Ended
// closes it.
struct Conn {
    TunnelCounters* counters = nullptr;  // this thread's, none while metrics are off
    std::unique_ptr<ConnDetails> details;
    uint64_t bytes[2] = {};  // kToClient, kToBackend
    bool closed = false;

    // Payload bytes passed on towards the backend (toBackend) or the client.
    void moved(bool toBackend, std::size_t n) {
        bytes[toBackend] += n;
        if (counters != nullptr) Counters::Add(counters->bytes[toBackend], n);
    }
};

// Called on the connection's own thread before the dial.
Conn Begin(std::size_t tunnel);
// Called on the listener's thread.
void Accepted(std::size_t tunnel);
void AcceptFailed(std::size_t tunnel);

// The backend could not be dialled; `handshake` is set when its TLS handshake failed.
void DialFailed(Conn& c, std::optional<Failure> handshake, std::string_view error);
// The client's TLS handshake (or its PROXY header) failed; Failure::NoData is counted, not logged.
void HandshakeFailed(Conn& c, Failure reason, std::string_view error);
// The pair ended after relaying; `error` is shown for End::Error only.
void Ended(Conn& c, End how, std::string_view error);

}  // namespace ferri::observe
