// The observers' process-wide state, written once before the loops run, and the engine's hooks.
#include "observe/events.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "console/status.hpp"
#include "observe/metrics.hpp"

namespace ferri::observe {

namespace {

Counters* gCounters = nullptr;
LogWriter* gLog = nullptr;
std::vector<std::string> gLabels;
int gBuild = 0;
double gStartTime = 0;
std::mutex gCertMu;
std::vector<CertificateExpiry> gCertificates;  // behind gCertMu
std::atomic<ServerSource> gServers{nullptr};

std::string page() {
    Scrape s;
    for (std::size_t i = 0; i < gLabels.size(); ++i) {
        const TunnelTotals t = gCounters->sum(i);
        auto same =
            std::find_if(s.tunnels.begin(), s.tunnels.end(), [&](const auto& e) { return e.first == gLabels[i]; });
        if (same == s.tunnels.end()) {
            s.tunnels.emplace_back(gLabels[i], t);
            continue;
        }
        // Tunnels with one label (one of them cannot listen) show as one.
        TunnelTotals& into = same->second;
        into.accepted += t.accepted;
        into.closed += t.closed;
        into.acceptErrors += t.acceptErrors;
        into.dialFailures += t.dialFailures;
        for (std::size_t d = 0; d < 2; ++d) into.bytes[d] += t.bytes[d];
        for (std::size_t e = 0; e < kEnds; ++e) into.ended[e] += t.ended[e];
        for (std::size_t side = 0; side < kSides; ++side) {
            for (std::size_t f = 0; f < kFailures; ++f) into.handshakeFailures[side][f] += t.handshakeFailures[side][f];
        }
    }
    if (ServerSource source = gServers.load(std::memory_order_acquire)) s.servers = source();
    s.process = ReadProcessFigures();
    s.process.build = gBuild;
    s.process.startTime = gStartTime;
    s.process.logDropped = gLog != nullptr ? gLog->dropped() : 0;
    {
        std::lock_guard lock(gCertMu);
        s.certificates = gCertificates;
    }
    return RenderMetrics(s);
}

LogRecord recordOf(const Conn& c) {
    LogRecord r;
    r.time = std::chrono::system_clock::now();
    if (c.details) {
        r.tunnel = c.details->tunnel;
        r.client = c.details->client;
        r.backend = c.details->backend;
        r.clientTls = c.details->tls[static_cast<std::size_t>(Side::Client)];
        r.backendTls = c.details->tls[static_cast<std::size_t>(Side::Backend)];
        r.duration = std::chrono::steady_clock::now() - c.details->start;
    }
    r.bytes[0] = c.bytes[0];
    r.bytes[1] = c.bytes[1];
    return r;
}

// False when the connection was closed already: each counts once.
bool close(Conn& c) {
    if (c.closed) return false;
    c.closed = true;
    if (c.counters != nullptr) Counters::Add(c.counters->closed);
    return true;
}

}  // namespace

void ReopenLog() {
    if (gLog != nullptr) gLog->reopen();
}

void Start(const Config& cfg, int build, bool mono) {
    gBuild = build;
    gStartTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (cfg.LogConnections.value_or(false)) {
        // Lives as long as the process.
        const bool file = cfg.LogFile && !cfg.LogFile->empty();
        const bool stamp = cfg.LogTimestamps.value_or(false) && (file || FileOrPipe(STDOUT_FILENO));
        gLog = new LogWriter(STDOUT_FILENO, 256 * 1024, stamp);
        // Opened here, by the process that writes it: the daemon, under its own user.
        if (file) {
            CheckError(gLog->useFile(*cfg.LogFile, mono), true, kExitRun, mono,
                       "Failed to open connection log file %s.", *cfg.LogFile);
        }
        gLog->start();
    }
    if (!cfg.Metrics) return;
    auto ep = ParseMetricsEndpoint(*cfg.Metrics);
    CheckError(ErrorOf(ep), true, kExitConfig, mono, "Metrics endpoint %s is invalid.", *cfg.Metrics);
    for (const Tunnel& t : cfg.Tunnels) gLabels.push_back(LogLabel(t));
    // A block for every loop thread and a few spare for other threads.
    gCounters = new Counters(cfg.Tunnels.size(), std::thread::hardware_concurrency() + 4);
    auto* server = new MetricsServer(page);
    if (CheckError(server->listen(*ep), false, kWarn, mono, "Failed to start metrics endpoint %s.", *cfg.Metrics)) {
        return;
    }
    server->start();
}

void SetCertificates(std::vector<CertificateExpiry> certificates) {
    std::lock_guard lock(gCertMu);
    gCertificates = std::move(certificates);
}

bool Logging() { return gLog != nullptr; }

void SetServerSource(ServerSource source) { gServers.store(source, std::memory_order_release); }

void SettleLog(std::chrono::milliseconds limit) {
    if (gLog != nullptr) gLog->settle(limit);
}

Conn Begin(std::size_t tunnel) {
    Conn c;
    if (gCounters != nullptr) c.counters = gCounters->mine(tunnel);
    if (gLog != nullptr) {
        c.details = std::make_unique<ConnDetails>();
        c.details->start = std::chrono::steady_clock::now();
    }
    return c;
}

void Accepted(std::size_t tunnel) {
    if (gCounters == nullptr) return;
    if (TunnelCounters* t = gCounters->mine(tunnel)) Counters::Add(t->accepted);
}

void AcceptFailed(std::size_t tunnel) {
    if (gCounters == nullptr) return;
    if (TunnelCounters* t = gCounters->mine(tunnel)) Counters::Add(t->acceptErrors);
}

void DialFailed(Conn& c, std::optional<Failure> handshake, std::string_view error) {
    if (!close(c)) return;
    if (c.counters != nullptr) {
        Counters::Add(c.counters->dialFailures);
        if (handshake) {
            Counters::Add(c.counters->handshakeFailures[static_cast<std::size_t>(Side::Backend)]
                                                       [static_cast<std::size_t>(*handshake)]);
        }
    }
    if (gLog == nullptr) return;
    LogRecord r = recordOf(c);
    r.side = Side::Backend;
    r.reason = handshake.value_or(Failure::Other);
    r.error = error;
    gLog->post(handshake ? FormatHandshakeFailure(r) : FormatDialFailure(r));
}

void HandshakeFailed(Conn& c, Failure reason, std::string_view error) {
    if (!close(c)) return;
    if (c.counters != nullptr) {
        Counters::Add(
            c.counters->handshakeFailures[static_cast<std::size_t>(Side::Client)][static_cast<std::size_t>(reason)]);
    }
    // Health checks of a balancer come every few seconds and say nothing about clients: counted only.
    if (gLog == nullptr || reason == Failure::NoData) return;
    LogRecord r = recordOf(c);
    r.side = Side::Client;
    r.reason = reason;
    r.error = error;
    gLog->post(FormatHandshakeFailure(r));
}

void Ended(Conn& c, End how, std::string_view error) {
    if (!close(c)) return;
    if (c.counters != nullptr) Counters::Add(c.counters->ended[static_cast<std::size_t>(how)]);
    if (gLog == nullptr) return;
    LogRecord r = recordOf(c);
    r.end = how;
    r.error = error;
    gLog->post(FormatConnection(r));
}

}  // namespace ferri::observe
