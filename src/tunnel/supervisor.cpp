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
#include "tls/shared_tickets.hpp"
#include "tls/ticket_file.hpp"
#include "tls/ticket_keys.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/health.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/reload.hpp"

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
    Stopper(const Engine& engine, std::deque<RunningTunnel>& tunnels, int32_t drainSeconds, int32_t graceSeconds)
        : engine_(engine),
          signals_(engine.loop(0), SIGINT, SIGTERM, SIGQUIT),
          timer_(engine.loop(0)),
          tunnels_(tunnels),
          drain_(drainSeconds),
          grace_(graceSeconds) {
        signals_.async_wait([this](const std::error_code& ec, int) {
            if (!ec) onStop();
        });
    }

  private:
    void onStop() {
        NotifyStopping();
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
        if (LivePairs() == 0) stopNow();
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
    int32_t drain_;
    int32_t grace_;
    bool cutting_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

std::string gPidFile;
bool gMono = false;

// Every listener has opened or failed, and at least one runs (the last failure would have ended the
// process): the pid file is written, and the service manager and the launcher hear that the tunnels
// started.
void readyOnceSettled() {
    if (!gPidFile.empty()) {
        CheckError(WritePidFile(gPidFile), false, kWarn, gMono, "Failed to write pid file %s.", gPidFile);
    }
    NotifyReady();
    ReportStarted();
}

}  // namespace

void runDaemon(const Config& cfg, bool mono, bool showPid, int build) {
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

    // Every TLS listener seals its tickets with the file's keys instead of keys of its own.
    std::shared_ptr<TicketKeys> ticketKeys;
    if (cfg.TicketKeys) {
        // Loaded by the launcher; a daemon started by hand reads the file itself.
        auto text = cfg.TicketKeyData ? Result<std::string>(*cfg.TicketKeyData) : ReadTicketKeyFile(*cfg.TicketKeys);
        CheckError(ErrorOf(text), true, kExitConfig, mono, "Failed to read session ticket key file: %s.",
                   *cfg.TicketKeys);
        auto keys = SharedTicketKeys(*text);
        CheckError(ErrorOf(keys), true, kExitConfig, mono, "Failed to read session ticket key file: %s.",
                   *cfg.TicketKeys);
        ticketKeys = std::move(*keys);
    }

    // The log's thread and the metrics endpoint start before the loops; nothing starts unless asked for.
    observe::Start(cfg, build, mono);
    if (cfg.Metrics) observe::SetCertificates(CertificateExpiries(cfg));
    Engine engine(workerCount());
    CheckError(engine.error(), true, kExitRun, mono, "Failed to start the tunnel workers.");
    // Every tunnel's state lives as long as the process: a deque never moves its elements.
    std::deque<RunningTunnel> tunnels;
    std::vector<RunningTunnel*> order;
    for (std::size_t i = 0; i < cfg.Tunnels.size(); ++i) {
        tunnels.emplace_back(cfg.Tunnels[i], engine.loop(i).get_executor(), mono);
        // Without the file each listener has rotating keys of its own, kept across reloads so that
        // a reload does not end every client's resumption.
        tunnels.back().ticketKeys = ticketKeys ? ticketKeys : std::make_shared<RotatingTicketKeys>();
        order.push_back(&tunnels.back());
        if (tunnels.back().pool) balance::Publish(i, Name(cfg.Tunnels[i]), tunnels.back().pool);
    }
    observe::SetServerSource(balance::PublishedSeries);
    Stopper stopper(engine, tunnels, cfg.DrainTimeout.value_or(0), cfg.DrainGrace.value_or(0));

    // SIGHUP reloads credentials and never ends the process.
    Reloader reloader(cfg, order, ticketKeys, mono);
    asio::signal_set hangup(engine.loop(0), SIGHUP);
    std::function<void(const std::error_code&, int)> onHangup = [&](const std::error_code& ec, int) {
        if (ec) return;
        reloader.request();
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

    for (std::size_t i = 0; i < cfg.Tunnels.size(); ++i) {
        asio::co_spawn(engine.loop(i), initTunnel(tunnels[i], engine, i, mono, i), Rethrow);
        // Only a tunnel that names several servers or a balancing key has health to check.
        if (tunnels[i].pool) asio::co_spawn(engine.loop(i), RunHealthChecks(tunnels[i], mono), Rethrow);
    }
    OutputError(false, kExitOk, mono, "Start successfully.");
    if (cfg.Tunnels.empty()) readyOnceSettled();
    engine.run(mono);
}

}  // namespace ferri
