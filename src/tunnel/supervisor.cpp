// The tunnel supervisor: worker loops, stop and reload signals, one task per tunnel.
#include "tunnel/supervisor.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <deque>

#include "console/status.hpp"
#include "observe/events.hpp"
#include "sys/hangup.hpp"
#include "sys/notify.hpp"
#include "sys/pidfile.hpp"
#include "sys/unix_socket.hpp"
#include "tls/ticket_keys.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/fleet.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/routed.hpp"

namespace ferri {

namespace {

// How often a graceful stop looks whether the last pair has ended.
constexpr auto kDrainPoll = std::chrono::milliseconds(50);

// Each connection takes two descriptors (three or four while bytes pass through pipes).
void raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::size_t workerCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// How long a stop that has cut the live pairs waits for them to report their end, and how long
// the end of the process waits for the connection log's thread to write what is queued.
constexpr auto kCutGrace = std::chrono::milliseconds(500);
constexpr auto kLogSettle = std::chrono::milliseconds(500);

[[noreturn]] void stopNow(std::chrono::milliseconds settle = kLogSettle) {
    // The listeners' socket files go with them; a file left by a crash is replaced at the next start.
    RemoveUnixSocketFiles();
    observe::SettleLog(settle);
    WriteOut("\n");
    ExitNow(kExitOk);
}

// The stop: at once, or with a drain limit by closing every listener and waiting for the live
// pairs to end (a second stop signal ends it at once). A drain with a grace keeps the listeners
// accepting for that long first, so that a balancer whose health checks now fail stops sending
// clients before anything is refused. With the connection log on, the pairs a stop cuts (all of
// them at once, or those left at the drain's end) are closed first and given a moment to log
// their end as a stop.
class Stopper {
  public:
    Stopper(const Engine& engine, std::deque<RunningTunnel>& tunnels, const std::atomic<int32_t>& drainSeconds,
            const std::atomic<int32_t>& graceSeconds)
        : engine_(engine),
          signals_(engine.loop(0), SIGINT, SIGTERM, SIGQUIT),
          timer_(engine.loop(0)),
          tunnels_(tunnels),
          drainSetting_(drainSeconds),
          graceSetting_(graceSeconds) {
        signals_.async_wait([this](const std::error_code& ec, int) {
            if (!ec) onStop();
        });
    }

  private:
    void onStop() {
        observe::SetStopping();
        NotifyStopping();
        drain_ = drainSetting_.load();
        grace_ = graceSetting_.load();
        if (drain_ <= 0 && !observe::Logging()) stopNow();
        signals_.async_wait([](const std::error_code& ec, int) {
            if (!ec) stopNow(std::chrono::milliseconds(0));
        });
        if (drain_ > 0 && grace_ > 0) {
            timer_.expires_after(std::chrono::seconds(grace_));
            timer_.async_wait([this](const std::error_code& ec) {
                if (!ec) drain();
            });
            return;
        }
        drain();
    }

    void drain() {
        for (RunningTunnel& t : tunnels_) asio::post(t.loop, [&t] { t.closeListener(); });
        if (drain_ <= 0) return cut();
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(drain_);
        poll();
    }

    void poll() {
        // Done once every pair has ended and every listener has served what was queued on it.
        if (LivePairs() == 0 && AcceptLoopsRunning() == 0) stopNow();
        if (std::chrono::steady_clock::now() >= deadline_) {
            if (cutting_) stopNow();
            return cut();
        }
        timer_.expires_after(kDrainPoll);
        timer_.async_wait([this](const std::error_code& ec) {
            if (!ec) poll();
        });
    }

    // Without the log nobody would see how the cut pairs ended: the process just ends.
    void cut() {
        if (!observe::Logging()) stopNow();
        cutting_ = true;
        for (std::size_t i = 0; i < engine_.size(); ++i) asio::post(engine_.loop(i), CutPairsForStop);
        deadline_ = std::chrono::steady_clock::now() + kCutGrace;
        poll();
    }

    const Engine& engine_;
    asio::signal_set signals_;
    asio::steady_timer timer_;
    std::deque<RunningTunnel>& tunnels_;
    const std::atomic<int32_t>& drainSetting_;  // "drain-timeout" as the last reload left it
    const std::atomic<int32_t>& graceSetting_;  // "drain-grace" likewise
    int32_t drain_ = 0;
    int32_t grace_ = 0;
    bool cutting_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

std::string gPidFile;
bool gMono = false;
Fleet* gFleet = nullptr;
// "drain-timeout": read by a stop, set by a reload.
std::atomic<int32_t> gDrain{0};
std::atomic<int32_t> gGrace{0};

// A listener opened or failed: readiness is looked at again on loop 0.
void tunnelStateChanged() {
    gFleet->onLoopZero([] { gFleet->publishReadiness(); });
}

// Each loop stamps its health slot once a second while it runs.
void heartbeat(std::shared_ptr<asio::steady_timer> timer, std::size_t loop) {
    observe::Beat(loop);
    timer->expires_after(std::chrono::seconds(1));
    timer->async_wait([timer, loop](const std::error_code& ec) {
        if (!ec) heartbeat(timer, loop);
    });
}

// Every listener has opened or failed, and at least one runs (the last failure would have ended the
// process): the pid file is written, and the service manager and the launcher hear that the tunnels
// started.
void readyOnceSettled() {
    gFleet->onLoopZero([] {
        gFleet->settled();
        gFleet->publishReadiness();
    });
    if (!gPidFile.empty()) {
        CheckError(WritePidFile(gPidFile), false, kWarn, gMono, "Failed to write pid file %s.", gPidFile);
    }
    NotifyReady();
    ReportStarted();
}

}  // namespace

void runDaemon(const Config& cfg, bool mono, bool showPid, int build, std::shared_ptr<TicketKeys> ticketKeys,
               const HangupFactory& onHangupFactory) {
    raiseFileLimit();
    // A stray user signal must not end the tunnels; SIGUSR1 reopens the log file once the loops run.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    if (showPid) {
        const int pid = static_cast<int>(::getpid());
        if (mono) {
            WriteOut(fmt::sprintf("\nFerrimond PID: %d\n", pid));
        } else {
            WriteOut(fmt::sprintf("\n\033[38;5;27;1mFerrimond PID: \033[0m\033[38;5;13m%d\033[0m\n", pid));
        }
    }

    // The log's thread and the metrics endpoint start before the loops; nothing starts unless asked for.
    observe::Start(cfg, build, mono);
    Engine engine(workerCount());
    CheckError(engine.error(), true, kExitRun, mono, "Failed to start the tunnel workers.");
    observe::SetLoops(engine.size());
    // Every tunnel's state lives as long as the process.
    Fleet fleet(engine, mono);
    gFleet = &fleet;
    for (const Tunnel& t : cfg.Tunnels) fleet.add(t, ticketKeys);
    // Tunnels sharing a listen endpoint run on the loop of its first one, whose task starts them.
    for (const auto& group : RoutedEndpoints(cfg)) fleet.share(group, MakeSharedEndpoint(cfg, group, fleet.all()));
    observe::SetServerSource(balance::PublishedSeries);
    gDrain.store(cfg.DrainTimeout.value_or(0));
    gGrace.store(cfg.DrainGrace.value_or(0));
    Stopper stopper(engine, fleet.all(), gDrain, gGrace);

    // SIGHUP reloads and never ends the process.
    HangupHandler reload = onHangupFactory ? onHangupFactory(fleet) : HangupHandler{};
    asio::signal_set hangup(engine.loop(0), SIGHUP);
    std::function<void(const std::error_code&, int)> onHangup = [&](const std::error_code& ec, int) {
        if (ec) return;
        if (reload) reload();
        hangup.async_wait(onHangup);
    };
    hangup.async_wait(onHangup);
    asio::signal_set rotate(engine.loop(0), SIGUSR1);
    std::function<void(const std::error_code&, int)> onRotate = [&](const std::error_code& ec, int) {
        if (ec) return;
        observe::ReopenLog();
        rotate.async_wait(onRotate);
    };
    rotate.async_wait(onRotate);
    // main has held SIGHUP back since its first line: one that came during the start reaches the
    // handler now and reloads once the loops run.
    ReleaseHangup();

    gPidFile = cfg.PidFile.value_or("");
    gMono = mono;
    SetExitCleanup(RemovePidFile);
    activeTunnels.store(static_cast<int>(cfg.Tunnels.size()));
    settlingTunnels.store(static_cast<int>(cfg.Tunnels.size()));
    onAllSettled = readyOnceSettled;
    onTunnelState = tunnelStateChanged;
    for (std::size_t i = 0; i < engine.size(); ++i) {
        asio::post(engine.loop(i),
                   [i, &engine] { heartbeat(std::make_shared<asio::steady_timer>(engine.loop(i)), i); });
    }

    fleet.startAll();
    OutputError(false, kExitOk, mono, "Start successfully.");
    if (cfg.Tunnels.empty()) readyOnceSettled();
    engine.run(mono);
}

void SetDrainTimeout(int32_t seconds) { gDrain.store(seconds); }
void SetDrainGrace(int32_t seconds) { gGrace.store(seconds); }

}  // namespace ferri
