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

// Made once (the counters when metrics are first asked for, the log's writer when the log is first
// turned on) and kept for the life of the process; a reload turns the log on and off through gLogOn.
std::atomic<Counters*> gCounters{nullptr};
std::atomic<LogWriter*> gLog{nullptr};
std::atomic<bool> gLogOn{false};
std::mutex gLabelMu;
std::vector<std::string> gLabels;  // behind gLabelMu
int gBuild = 0;
double gStartTime = 0;
std::mutex gCertMu;
std::vector<CertificateExpiry> gCertificates;  // behind gCertMu
std::atomic<ServerSource> gServers{nullptr};

// Tunnels counted beyond those of the start: a reload may add this many.
constexpr std::size_t kSpareTunnels = 64;

// Health: each loop stamps its slot once a second; readiness is set by the supervisor.
constexpr auto kBeatLimit = std::chrono::seconds(10);
std::unique_ptr<std::atomic<int64_t>[]> gBeats;
std::atomic<std::size_t> gLoops{0};  // set once gBeats is made
std::atomic<bool> gReady{false};
std::atomic<bool> gStopping{false};

int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

bool healthy(Probe p) {
    if (p == Probe::Ready) return gReady.load() && !gStopping.load();
    const std::size_t loops = gLoops.load(std::memory_order_acquire);
    if (loops == 0) return false;
    const int64_t oldest =
        nowTicks() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(kBeatLimit).count();
    for (std::size_t i = 0; i < loops; ++i) {
        if (gBeats[i].load(std::memory_order_relaxed) < oldest) return false;
    }
    return true;
}

LogWriter* log() { return gLogOn.load(std::memory_order_acquire) ? gLog.load(std::memory_order_relaxed) : nullptr; }

// The endpoint serving now and its text; the start and the reload thread only.
MetricsServer* gServer = nullptr;
std::string gServing;

std::string page() {
    Scrape s;
    std::vector<std::string> labels;
    {
        std::lock_guard lock(gLabelMu);
        labels = gLabels;
    }
    Counters* counters = gCounters.load(std::memory_order_acquire);
    for (std::size_t i = 0; counters != nullptr && i < labels.size(); ++i) {
        const TunnelTotals t = counters->sum(i);
        auto same =
            std::find_if(s.tunnels.begin(), s.tunnels.end(), [&](const auto& e) { return e.first == labels[i]; });
        if (same == s.tunnels.end()) {
            s.tunnels.emplace_back(labels[i], t);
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
    LogWriter* w = gLog.load();
    s.process.logDropped = w != nullptr ? w->dropped() : 0;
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
    if (LogWriter* w = gLog.load()) w->reopen();
}

namespace {

// Opens the log's writer the first time it is asked for; a reload that turns the log on again
// reuses it. False when its file cannot be opened.
bool startLog(const Config& cfg, bool mono, bool fatal) {
    if (gLog == nullptr) {
        // Lives as long as the process.
        const bool file = cfg.LogFile && !cfg.LogFile->empty();
        const bool stamp = cfg.LogTimestamps.value_or(false) && (file || FileOrPipe(STDOUT_FILENO));
        auto* w = new LogWriter(STDOUT_FILENO, 256 * 1024, stamp);
        // Opened here, by the process that writes it: the daemon, under its own user.
        if (file && CheckError(w->useFile(*cfg.LogFile, mono), fatal, kExitRun, mono,
                               "Failed to open connection log file %s.", *cfg.LogFile)) {
            delete w;
            return false;
        }
        w->start();
        gLog.store(w);
    }
    gLogOn.store(true);
    return true;
}

// Starts serving at the configured endpoint, replacing the one serving now once the new one listens.
void serveAt(const std::string& text, bool mono, bool fatal) {
    auto ep = ParseMetricsEndpoint(text);
    if (CheckError(ErrorOf(ep), fatal, kExitConfig, mono, "Metrics endpoint %s is invalid.", text)) return;
    auto* server = new MetricsServer(page, MetricsServer::kDeadline, healthy);
    if (CheckError(server->listen(*ep), false, kWarn, mono, "Failed to start metrics endpoint %s.", text)) {
        server->stopAndDelete();
        return;
    }
    if (gServer != nullptr) gServer->stopAndDelete();
    gServer = server;
    gServing = text;
    server->start();
}

}  // namespace

void Start(const Config& cfg, int build, bool mono) {
    gBuild = build;
    gStartTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (cfg.LogConnections.value_or(false)) startLog(cfg, mono, true);
    if (!cfg.Metrics) return;
    {
        std::lock_guard lock(gLabelMu);
        for (const Tunnel& t : cfg.Tunnels) gLabels.push_back(LogLabel(t));
    }
    // A block for every loop thread and a few spare for other threads.
    gCounters.store(new Counters(cfg.Tunnels.size() + kSpareTunnels, std::thread::hardware_concurrency() + 4),
                    std::memory_order_release);
    serveAt(*cfg.Metrics, mono, true);
}

void Apply(const Config& cfg, const std::vector<std::string>& labels, bool mono) {
    {
        std::lock_guard lock(gLabelMu);
        gLabels = labels;
    }
    if (cfg.LogConnections.value_or(false)) {
        startLog(cfg, mono, false);
    } else {
        gLogOn.store(false);
    }
    if (!cfg.Metrics) {
        if (gServer != nullptr) gServer->stopAndDelete();
        gServer = nullptr;
        gServing.clear();
        return;
    }
    if (gCounters.load() == nullptr) {
        gCounters.store(new Counters(labels.size() + kSpareTunnels, std::thread::hardware_concurrency() + 4),
                        std::memory_order_release);
    }
    if (gServer == nullptr || gServing != *cfg.Metrics) serveAt(*cfg.Metrics, mono, false);
}

std::string MetricsServing() { return gServing; }

void SetLoops(std::size_t loops) {
    gBeats = std::make_unique<std::atomic<int64_t>[]>(loops);
    const int64_t now = nowTicks();
    for (std::size_t i = 0; i < loops; ++i) gBeats[i].store(now);
    gLoops.store(loops, std::memory_order_release);
}

void Beat(std::size_t loop) {
    if (loop < gLoops.load(std::memory_order_acquire)) gBeats[loop].store(nowTicks(), std::memory_order_relaxed);
}

void SetReady(bool ready) { gReady.store(ready); }

void SetStopping() { gStopping.store(true); }

void SetCertificates(std::vector<CertificateExpiry> certificates) {
    std::lock_guard lock(gCertMu);
    gCertificates = std::move(certificates);
}

bool Logging() { return log() != nullptr; }

void SetServerSource(ServerSource source) { gServers.store(source, std::memory_order_release); }

void SettleLog(std::chrono::milliseconds limit) {
    if (LogWriter* w = gLog.load()) w->settle(limit);
}

Conn Begin(std::size_t tunnel) {
    Conn c;
    if (Counters* counters = gCounters.load(std::memory_order_acquire)) c.counters = counters->mine(tunnel);
    if (log() != nullptr) {
        c.details = std::make_unique<ConnDetails>();
        c.details->start = std::chrono::steady_clock::now();
    }
    return c;
}

void Accepted(std::size_t tunnel) {
    Counters* counters = gCounters.load(std::memory_order_acquire);
    if (counters == nullptr) return;
    if (TunnelCounters* t = counters->mine(tunnel)) Counters::Add(t->accepted);
}

void AcceptFailed(std::size_t tunnel) {
    Counters* counters = gCounters.load(std::memory_order_acquire);
    if (counters == nullptr) return;
    if (TunnelCounters* t = counters->mine(tunnel)) Counters::Add(t->acceptErrors);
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
    LogWriter* w = log();
    if (w == nullptr) return;
    LogRecord r = recordOf(c);
    r.side = Side::Backend;
    r.reason = handshake.value_or(Failure::Other);
    r.error = error;
    w->post(handshake ? FormatHandshakeFailure(r) : FormatDialFailure(r));
}

void HandshakeFailed(Conn& c, Failure reason, std::string_view error) {
    if (!close(c)) return;
    if (c.counters != nullptr) {
        Counters::Add(
            c.counters->handshakeFailures[static_cast<std::size_t>(Side::Client)][static_cast<std::size_t>(reason)]);
    }
    // Health checks of a balancer come every few seconds and say nothing about clients: counted only.
    LogWriter* w = log();
    if (w == nullptr || reason == Failure::NoData) return;
    LogRecord r = recordOf(c);
    r.side = Side::Client;
    r.reason = reason;
    r.error = error;
    w->post(FormatHandshakeFailure(r));
}

void Ended(Conn& c, End how, std::string_view error) {
    if (!close(c)) return;
    if (c.counters != nullptr) Counters::Add(c.counters->ended[static_cast<std::size_t>(how)]);
    LogWriter* w = log();
    if (w == nullptr) return;
    LogRecord r = recordOf(c);
    r.end = how;
    r.error = error;
    w->post(FormatConnection(r));
}

}  // namespace ferri::observe
