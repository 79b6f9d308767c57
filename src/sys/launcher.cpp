// Starting the daemon: the hand-over file, then the executable again under the target identity.
#include "sys/launcher.hpp"

#include <fcntl.h>
#include <grp.h>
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
#include "sys/paths.hpp"

extern char** environ;

namespace ferri {

namespace {

// What the child reports through the pipe when it cannot become the daemon.
enum class ChildStage : int { kSetgroups, kSetgid, kSetuid, kExec };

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

[[noreturn]] void childFail(int pipeFd, ChildStage stage) {
    const ChildFailure f{static_cast<int>(stage), errno};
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

    // Group list, then group, then user: once the user id is given up, the others can no longer change.
    if (::geteuid() == 0 && ::setgroups(1, &gid) != 0) childFail(pipeFd, ChildStage::kSetgroups);
    if (::setgid(gid) != 0) childFail(pipeFd, ChildStage::kSetgid);
    if (::setuid(uid) != 0) childFail(pipeFd, ChildStage::kSetuid);

    ::execve(exe, argv, environ);
    childFail(pipeFd, ChildStage::kExec);
}

Error failureText(const ChildFailure& f, const std::string& exe, uid_t uid, gid_t gid) {
    switch (static_cast<ChildStage>(f.stage)) {
        case ChildStage::kSetgroups:
            return Error{"setgroups " + std::to_string(gid) + ": " + ErrnoText(f.err), f.err};
        case ChildStage::kSetgid:
            return Error{"setgid " + std::to_string(gid) + ": " + ErrnoText(f.err), f.err};
        case ChildStage::kSetuid:
            return Error{"setuid " + std::to_string(uid) + ": " + ErrnoText(f.err), f.err};
        case ChildStage::kExec:
            break;
    }
    return SysError("exec", exe, f.err);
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
