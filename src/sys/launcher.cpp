// Starting the daemon: the hand-over file, then the executable again under the target identity.
#include "sys/launcher.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include "console/status.hpp"
#include "sys/handover.hpp"
#include "sys/hardening.hpp"
#include "sys/paths.hpp"

extern char** environ;

namespace ferri {

namespace {

// What the child reports through the pipe when it cannot become the daemon: a step of BecomeUser,
// or one of these.
constexpr int kStageSetsid = 100;
constexpr int kStageExec = 101;
constexpr int kStageReportPipe = 102;

struct ChildFailure {
    int stage;
    int err;
};

void removeHandover(const std::string& path, bool mono) {
    CheckError(DeleteTempFiles(path), false, kWarn, mono, "Failed to delete temporary configuration file %s.", path);
}

// Runs in the forked child: only async-signal-safe calls from here on.
bool closeRange(int from, int to) {
    return from > to || ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0U) == 0;
}

void closeInherited(int keepA, int keepB) {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Older kernels: close everything but the two pipes; the report pipe goes at exec by itself.
    const int lo = std::min(keepA, keepB);
    const int hi = std::max(keepA, keepB);
    if (closeRange(3, lo - 1) && closeRange(lo + 1, hi - 1) &&
        ::syscall(SYS_close_range, static_cast<unsigned>(hi + 1), ~0U, 0U) == 0) {
        return;
    }
    struct rlimit lim {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) {
        if (static_cast<int>(fd) != keepA && static_cast<int>(fd) != keepB) ::close(static_cast<int>(fd));
    }
}

[[noreturn]] void childFail(int pipeFd, int stage, int err) {
    const ChildFailure f{stage, err};
    while (::write(pipeFd, &f, sizeof f) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

struct ChildPlan {
    const char* exe;
    char* const* argv;
    uid_t uid;
    gid_t gid;
    bool keepBindService;
    int startFd;  // the write end of the start report, passed on to the daemon
};

[[noreturn]] void runChild(int pipeFd, const ChildPlan& c) {
    // The launcher ignores SIGPIPE for OpenSSL's sake; the daemon starts from the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    closeInherited(pipeFd, c.startFd);
    if (::fcntl(c.startFd, F_SETFD, 0) != 0) childFail(pipeFd, kStageReportPipe, errno);

    // A session of its own and so no controlling terminal: nothing in the daemon can push input into
    // the terminal it was started from (TIOCSTI), while its status lines still go there through the
    // standard descriptors it keeps.
    if (::setsid() < 0) childFail(pipeFd, kStageSetsid, errno);
    if (const DropResult r = BecomeUser(c.uid, c.gid, c.keepBindService); r.stage != DropStage::kNone) {
        childFail(pipeFd, static_cast<int>(r.stage), r.err);
    }

    ::execve(c.exe, c.argv, environ);
    childFail(pipeFd, kStageExec, errno);
}

Error failureText(const ChildFailure& f, const std::string& exe, uid_t uid, gid_t gid) {
    if (f.stage == kStageExec && f.err == EACCES) {
        // Typically a build in a private home directory: root may run it, the daemon's user may not.
        return Error{"exec " + exe + ": " + ErrnoText(f.err) + "; user " + std::to_string(uid) +
                         " of the daemon may not execute that path (every directory above it must let that user "
                         "through): install ferrimond where it can, for example with make install",
                     f.err};
    }
    if (f.stage == kStageExec) return SysError("exec", exe, f.err);
    if (f.stage == kStageSetsid) return Error{"setsid: " + ErrnoText(f.err), f.err};
    if (f.stage == kStageReportPipe) return Error{"start report pipe: " + ErrnoText(f.err), f.err};
    return DropError(DropResult{static_cast<DropStage>(f.stage), f.err}, uid, gid);
}

// Whether the daemon, as uid and gid, can get to dir: a file it cannot reach there would stay behind
// with the pass phrases in it. Asked of a child that becomes the daemon's user, so that every rule of
// the file system (groups, ACLs, mounts) counts. A launcher that cannot become that user is left to
// fail where it always did, at the owner of the file or the start of the daemon.
std::optional<Error> checkReachable(const std::string& dir, uid_t uid, gid_t gid) {
    const pid_t pid = ::fork();
    if (pid < 0) return Error{"fork: " + ErrnoText(errno), errno};
    if (pid == 0) {
        if (BecomeUser(uid, gid).stage != DropStage::kNone) ::_exit(0);
        ::_exit(::access(dir.c_str(), X_OK) == 0 || (errno != EACCES && errno != EPERM) ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error{"wait: " + ErrnoText(errno), errno};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return Error{"user " + std::to_string(uid) + " of the daemon cannot reach directory " + dir +
                     ": permission denied; set TMPDIR to a directory it can enter",
                 EACCES};
}

struct Started {
    pid_t pid = -1;
    std::optional<Error> error;
};

// Forks and executes; returns once the child runs the executable, or why it could not.
Started startDaemon(const std::string& exe, const std::vector<std::string>& args, const LaunchPlan& plan, int startFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const ChildPlan child{exe.c_str(), argv.data(), plan.uid, plan.gid, plan.keepBindService, startFd};

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, Error{"pipe: " + ErrnoText(errno), errno}};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return {-1, Error{"fork: " + ErrnoText(err), err}};
    }
    if (pid == 0) {
        ::close(fds[0]);
        runChild(fds[1], child);
    }
    ::close(fds[1]);

    // The write end closes at a successful exec, so end of file means the daemon is running.
    ChildFailure f{};
    size_t got = 0;
    while (got < sizeof f) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    if (got == 0) return {pid, std::nullopt};

    // The child ends right after its report; collect it so it does not linger.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof f) return {-1, Error{"start " + exe + ": incomplete report from the new process"}};
    return {-1, failureText(f, exe, plan.uid, plan.gid)};
}

// A pipe whose write end is not one of the standard descriptors (the daemon's status lines go there).
bool startPipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    if (fds[1] > 2) return true;
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    ::close(fds[1]);
    fds[1] = moved;
    if (moved >= 0) return true;
    ::close(fds[0]);
    return false;
}

// The daemon's exit status as a shell shows it; nullopt while it runs past the deadline.
std::optional<int> exitStatusBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        } else if (r < 0 && errno != EINTR) {
            return kExitRun;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(10'000);
    }
}

// Waits for the daemon's one byte (its tunnels started) or the end of the pipe (it ended first).
int awaitStart(int readFd, pid_t pid, bool mono) {
    const auto deadline = std::chrono::steady_clock::now() + kStartReportLimit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{readFd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char byte = 0;
        const ssize_t n = ::read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) return kExitOk;
        if (auto code = exitStatusBy(pid, deadline)) return *code;
        break;
    }
    OutputError(false, kWarn, mono, "The daemon did not report within %d seconds that its tunnels started.",
                static_cast<int>(kStartReportLimit.count()));
    return kExitRun;
}

}  // namespace

int launchDaemon(const std::function<std::string(int reportFd)>& handover, const LaunchPlan& plan) {
    const bool mono = plan.mono;
    CheckError(checkReachable(TempDir(), plan.uid, plan.gid), true, kExitRun, mono, "Failed to create temporary file.");
    int report[2];
    if (!startPipe(report)) {
        const Error err{"start report pipe: " + ErrnoText(errno), errno};
        CheckError(&err, true, kExitRun, mono, "Failed to start daemon process.");
    }
    TempFile file = CreateTempByData(handover(report[1]), 0600, plan.uid, plan.gid, "ferrimond-");
    if (file.error) {
        if (!file.path.empty()) removeHandover(file.path, mono);
        CheckError(file.error, true, kExitRun, mono, "Failed to create temporary file.");
    }

    auto exe = ExecPath();
    if (!exe) {
        removeHandover(file.path, mono);
        CheckError(ErrorOf(exe), true, kExitRun, mono, "Failed to fetch ferrimond exectable path.");
    }

    std::vector<std::string> args{*exe, "--daemon", "--config", file.path};
    if (mono) args.emplace_back("--mono");
    if (plan.showPid) args.emplace_back("--show-pid");

    const Started started = startDaemon(*exe, args, plan, report[1]);
    if (started.error) {
        removeHandover(file.path, mono);
        CheckError(started.error, true, kExitRun, mono, "Failed to start daemon process.");
    }
    // Only the daemon holds the write end now: its end of file is the daemon's end.
    ::close(report[1]);
    const int code = awaitStart(report[0], started.pid, mono);
    ::close(report[0]);
    return code;
}

}  // namespace ferri
