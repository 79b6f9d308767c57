// Starting the daemon: the hand-over file, then the executable again under the target identity.
#include "sys/launcher.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

struct ChildFailure {
    int stage;
    int err;
};

void removeHandover(const std::string& path, bool mono) {
    CheckError(DeleteTempFiles(path), false, kWarn, mono, "Failed to delete temporary configuration file %s.", path);
}

// Runs in the forked child: only async-signal-safe calls from here on.
void closeInherited(int keep) {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Older kernels: close everything but the report pipe, which goes at exec by itself.
    const auto k = static_cast<unsigned>(keep);
    if ((k <= 3 || ::syscall(SYS_close_range, 3U, k - 1, 0U) == 0) && ::syscall(SYS_close_range, k + 1, ~0U, 0U) == 0) {
        return;
    }
    struct rlimit lim {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) {
        if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
    }
}

[[noreturn]] void childFail(int pipeFd, int stage, int err) {
    const ChildFailure f{stage, err};
    while (::write(pipeFd, &f, sizeof f) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void runChild(int pipeFd, const char* exe, char* const* argv, uid_t uid, gid_t gid) {
    // The launcher ignores SIGPIPE for OpenSSL's sake; the daemon starts from the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    closeInherited(pipeFd);

    // A session of its own and so no controlling terminal: nothing in the daemon can push input into
    // the terminal it was started from (TIOCSTI), while its status lines still go there through the
    // standard descriptors it keeps.
    if (::setsid() < 0) childFail(pipeFd, kStageSetsid, errno);
    if (const DropResult r = BecomeUser(uid, gid); r.stage != DropStage::kNone) {
        childFail(pipeFd, static_cast<int>(r.stage), r.err);
    }

    ::execve(exe, argv, environ);
    childFail(pipeFd, kStageExec, errno);
}

Error failureText(const ChildFailure& f, const std::string& exe, uid_t uid, gid_t gid) {
    if (f.stage == kStageExec) return SysError("exec", exe, f.err);
    if (f.stage == kStageSetsid) return Error{"setsid: " + ErrnoText(f.err), f.err};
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

// Forks and executes; returns once the child runs the executable, or why it could not.
std::optional<Error> startDaemon(const std::string& exe, const std::vector<std::string>& args, uid_t uid, gid_t gid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe: " + ErrnoText(errno), errno};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return Error{"fork: " + ErrnoText(err), err};
    }
    if (pid == 0) {
        ::close(fds[0]);
        runChild(fds[1], exe.c_str(), argv.data(), uid, gid);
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
    if (got == 0) return std::nullopt;

    // The child ends right after its report; collect it so it does not linger.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof f) return Error{"start " + exe + ": incomplete report from the new process"};
    return failureText(f, exe, uid, gid);
}

}  // namespace

void launchDaemon(const std::string& handoverJson, uint32_t uid, uint32_t gid, bool mono, bool showPid) {
    CheckError(checkReachable(TempDir(), uid, gid), true, kExitRun, mono, "Failed to create temporary file.");
    TempFile file = CreateTempByData(handoverJson, 0600, uid, gid, "ferrimond-");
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
    if (showPid) args.emplace_back("--show-pid");

    if (auto err = startDaemon(*exe, args, uid, gid)) {
        removeHandover(file.path, mono);
        CheckError(err, true, kExitRun, mono, "Failed to start daemon process.");
    }
}

}  // namespace ferri
