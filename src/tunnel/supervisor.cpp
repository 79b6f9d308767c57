// The tunnel supervisor: worker loops, stop signals and one task per tunnel.
#include "tunnel/supervisor.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>
#include <csignal>

#include "console/status.hpp"
#include "observe/events.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/listener.hpp"

namespace ferri {

namespace {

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

void onStopSignal(const std::error_code& ec, int) {
    if (ec) return;
    WriteOut("\n");
    ExitNow(kExitOk);
}

}  // namespace

void runDaemon(const Config& cfg, bool mono, bool showPid, int build) {
    raiseFileLimit();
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
    asio::signal_set signals(engine.loop(0), SIGINT, SIGTERM, SIGQUIT);
    signals.async_wait(onStopSignal);

    activeTunnels.store(static_cast<int>(cfg.Tunnels.size()));
    for (std::size_t i = 0; i < cfg.Tunnels.size(); ++i) {
        asio::co_spawn(engine.loop(i), initTunnel(cfg.Tunnels[i], engine, i, mono, i), Rethrow);
    }
    OutputError(false, kExitOk, mono, "Start successfully.");
    engine.run(mono);
}

}  // namespace ferri
