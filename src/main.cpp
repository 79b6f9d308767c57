// Entry point: parse the options, then run exactly one mode.
#include <linux/capability.h>

#include <csignal>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "check/keys.hpp"
#include "cli/options.hpp"
#include "cli/screens.hpp"
#include "config/credentials.hpp"
#include "config/discovery.hpp"
#include "config/display.hpp"
#include "config/enums.hpp"
#include "config/json_codec.hpp"
#include "console/status.hpp"
#include "lifecycle/daemon.hpp"
#include "observe/metrics.hpp"
#include "sys/handover.hpp"
#include "sys/hangup.hpp"
#include "sys/hardening.hpp"
#include "sys/launcher.hpp"
#include "sys/notify.hpp"
#include "sys/paths.hpp"
#include "sys/users.hpp"

using namespace ferri;

namespace {

[[noreturn]] void finish() {
    WriteOut("\n");
    ExitNow(kExitOk);
}

// Every port the daemon will listen on: the tunnels' and the metrics endpoint's.
std::vector<int32_t> listenPorts(const Config& cfg) {
    std::vector<int32_t> ports;
    for (const Tunnel& t : cfg.Tunnels) ports.push_back(t.Listen.Port);
    if (cfg.Metrics) {
        if (auto ep = observe::ParseMetricsEndpoint(*cfg.Metrics)) ports.push_back(ep->port);
    }
    return ports;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGHUP never ends the daemon: until the reload handler is there, one is held for it.
    HoldHangup();
    // Before anything holds a key or a pass phrase: no other process of this user may trace this one
    // or read its memory, and no core file is written.
    MakeUndumpable();
    // OpenSSL's socket writes do not pass MSG_NOSIGNAL: a peer that goes away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Started without even a program name: the listing still needs a name to show, but the
    // executable lookup must not go searching PATH for one that was never given.
    const bool named = argc > 0 && argv[0] != nullptr;
    SetProgramName(named ? argv[0] : "");
    const std::string prog = named ? argv[0] : "ferrimond";
    TakeMainStamp();

    Options& opt = GlobalOptions();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto stop = ParseOptions(args, prog, opt)) {
        WriteErr(stop->stderrText);
        ExitNow(stop->exitCode);
    }
    if (NoColorWanted()) opt.mono = true;
    if (RunModeCount(opt) > 1) {
        OutputError(true, kExitUsage, opt.mono,
                    "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
    }
    TakeOtherStamps();

    if (!opt.daemon) showVersion(opt.mono);
    WriteOut("\n");
    if (opt.version) finish();
    if (opt.help) {
        showUsage();
        finish();
    }

    Config cfg;
    std::string configPath;
    // A check reports everything it finds with one exit status, a configuration it cannot read included.
    readConfig(opt.config, opt.mono, cfg, configPath, opt.check ? kExitCheckFailed : 0);

    if (opt.check) {
        runCheck(cfg, configPath, opt.mono);
        finish();
    }

    if (opt.showcfg) {
        showConfig(configPath, opt.mono, opt.passphrase);
        finish();
    }

    SetStatusTimestamps(cfg.LogTimestamps.value_or(false));
    // Named like the other files: relative to the configuration file's directory.
    for (auto* file : {&cfg.PidFile, &cfg.LogFile}) {
        if (*file && !(*file)->empty() && (*file)->front() != '/') {
            if (auto abs = AbsPath(configPath)) *file = JoinPath(DirPath(*abs), **file);
        }
    }
    // A start warns of keys that look like a slip of a known one; the setting they meant stays unset.
    warnKeySlips(configPath, opt.mono);

    if (opt.daemon) {
        if (opt.config.empty()) OutputError(true, kExitUsage, opt.mono, "The %s option is required.", "--config");
        CheckError(DeleteTempFiles(opt.config), false, kWarn, opt.mono,
                   "Failed to delete temporary configuration file %s.", opt.config);
        refuseNearMissValues(cfg, opt.mono);
        if (cfg.StartReportFd) SetStartReport(*cfg.StartReportFd);
        RunDaemon(cfg, opt.mono, opt.showPid, BuildNumber());
    }

    refuseNearMissValues(cfg, opt.mono);
    loadFiles(cfg, configPath, opt.mono, opt.foreground);
    if (cfg.User.empty()) {
        auto user = CurrentUserName();
        CheckError(ErrorOf(user), true, kExitRun, opt.mono, "Failed to get current user.");
        cfg.User = *user;
    }
    auto ids = GetUserIds(cfg.User, cfg.Group);
    CheckError(ErrorOf(ids), true, kExitRun, opt.mono, "Failed to get user %s information.", cfg.User);
    // A reload reads the file again; the daemon knows it only from here.
    if (auto abs = AbsPath(configPath)) cfg.SourceFile = *abs;

    if (opt.foreground) RunDaemon(cfg, opt.mono, opt.showPid, BuildNumber());

    LaunchPlan plan{ids->first, ids->second, opt.mono, opt.showPid};
    // A port below the unprivileged start: the daemon keeps the one right it needs to bind it, when
    // the launcher has it to give.
    plan.keepBindService = HasEffectiveCapability(CAP_NET_BIND_SERVICE) && NeedsBindService(listenPorts(cfg));
    const int code = launchDaemon(
        [&cfg](int reportFd) {
            cfg.StartReportFd = reportFd;
            return EncodeConfig(cfg, " ");
        },
        plan);
    WriteOut("\n");
    ExitNow(code);
}
