// The pass-phrase prompt: echo switched off by /bin/stty, one line read from standard input.
#include "sys/password.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "console/status.hpp"

namespace ferri {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";
// Nobody types a pass phrase this long; past it the rest of the line is read and dropped so that
// endless input cannot exhaust memory.
constexpr size_t kMaxLine = 64 * 1024;

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Runs /bin/stty with one argument on this process's standard streams, with an empty environment,
// and waits for it. Its exit status does not matter: a terminal that refuses still gets read.
std::optional<Error> stty(const char* arg) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return Error{"posix_spawnattr_init failed"};
    // SIGPIPE is ignored in this process; the child gets the usual dispositions and mask.
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char prog[] = "stty";
    std::string a(arg);
    char* argv[] = {prog, a.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/stty", nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return SysError("fork/exec", "/bin/stty", rc);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return SysError("wait", "/bin/stty", errno);
    }
    return std::nullopt;
}

// The signals that end the process while it waits for a pass phrase with echo off. They are held
// back during the wait and watched through a descriptor, so that echo is switched on again (by the
// same command that switched it off) before one of them takes effect. Signals this process ignores
// are left out: they would never arrive. One the process held back already (SIGHUP, during the
// whole start) ends the wait too, since a terminal that hangs up cannot answer; but one that came
// before the prompt is no answer to it: it is set aside and held again afterwards.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&held_);
        sigemptyset(&earlier_);
        for (int sig : kSignals) {
            struct sigaction sa {};
            if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) sigaddset(&held_, sig);
        }
        if (sigprocmask(SIG_BLOCK, &held_, &before_) != 0) return;
        blocked_ = true;
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        for (int sig : kSignals) {
            if (!sigismember(&held_, sig) || !sigismember(&pending, sig)) continue;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            const timespec now{0, 0};
            if (sigtimedwait(&one, nullptr, &now) == sig) sigaddset(&earlier_, sig);
        }
        fd_ = signalfd(-1, &held_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() { release(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }

    // Lets the held signals through: one that came during the wait now acts as it would have then
    // (as a rule, ending the process), even one the process held back before the prompt.
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!blocked_) return;
        blocked_ = false;
        sigset_t came, open = before_;
        sigemptyset(&came);
        sigpending(&came);
        for (int sig : kSignals) {
            if (sigismember(&held_, sig) && sigismember(&came, sig)) sigdelset(&open, sig);
        }
        sigprocmask(SIG_SETMASK, &open, nullptr);
        // Still here: what was held before the prompt is held again, those set aside included.
        sigprocmask(SIG_SETMASK, &before_, nullptr);
        for (int sig : kSignals) {
            if (sigismember(&earlier_, sig)) kill(getpid(), sig);
        }
    }

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    sigset_t held_{};
    sigset_t before_{};
    sigset_t earlier_{};
    bool blocked_ = false;
    int fd_ = -1;
};

// Waits until standard input can be read or a stop signal came (false).
bool waitForInput(int signalFd) {
    if (signalFd < 0) return true;
    pollfd fds[2] = {{0, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A failed wait leaves the answer to the read itself.
        if (n < 0) return true;
        if (fds[1].revents != 0) return false;
        return true;
    }
}

// Reads up to and including the first line feed, one byte at a time so that nothing beyond this
// line is taken from a pipe or file: the next prompt gets the next line. With signalFd, a stop
// signal ends the wait with an error.
std::optional<Error> readLine(std::string& line, int signalFd = -1) {
    bool dropping = false;
    for (;;) {
        if (!waitForInput(signalFd)) return Error{"interrupted by a signal", EINTR};
        char c = 0;
        const ssize_t n = read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("read", "/dev/stdin", errno);
        }
        if (n == 0) return Error{"EOF: end of input before the end of the line"};
        if (c == '\n') {
            if (dropping) return Error{"pass phrase line too long"};
            line.push_back(c);
            return std::nullopt;
        }
        if (line.size() >= kMaxLine) {
            dropping = true;
            line.clear();
        }
        if (!dropping) line.push_back(c);
    }
}

bool stdinIsTerminal() {
    struct stat st;
    // A closed or unreadable standard input is no terminal: the read then fails by itself.
    if (fstat(0, &st) != 0) return false;
    return S_ISCHR(st.st_mode);
}

}  // namespace

PasswordAnswer GetPassword(std::string_view prompt, int outFd) {
    if (!prompt.empty()) WriteFd(outFd, prompt);

    PasswordAnswer answer;
    std::string line;
    if (stdinIsTerminal()) {
        StopSignals stop;
        if (auto err = stty("-echo")) {
            WriteFd(outFd, "\n");
            answer.error = std::move(err);
            return answer;
        }
        auto readErr = readLine(line, stop.fd());
        auto echoErr = stty("echo");
        if (readErr && readErr->sys == EINTR) {
            // The signal ends the process as soon as it is let through; the line feed comes first,
            // so that the shell's prompt starts on a line of its own.
            WriteFd(outFd, "\n");
            stop.release();
            // Still here: the signal has a handler of its own, which decides what comes next.
            answer.error = std::move(readErr);
            return answer;
        }
        answer.error = readErr ? std::move(readErr) : std::move(echoErr);
    } else {
        answer.error = readLine(line);
    }
    WriteFd(outFd, "\n");
    answer.text = trimmed(line);
    return answer;
}

}  // namespace ferri
