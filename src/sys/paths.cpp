// Lexical path handling, the shell-like executable lookup, and the home and executable directories.
#include "sys/paths.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace ferri {

namespace {

std::string gProgramName;

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The lookup failure that HomeDir may step past: nothing of that name on the search path.
Error notFound(std::string_view name) {
    return Error{"exec: \"" + std::string(name) + "\": executable file not found in $PATH", ENOENT};
}

// Whether path names an existing non-directory that the process may execute; 0 or the errno.
int checkExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Checked against the effective ids: those are the ones that spawning the file will use.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

std::string_view trimBlanks(std::string_view s) {
    constexpr std::string_view kSet = "\n\r\t ";
    const size_t b = s.find_first_not_of(kSet);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(kSet);
    return s.substr(b, e - b + 1);
}

std::string commandText(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// Runs the program at path with standard input and error on the null device and returns what it
// wrote to standard output, once it has ended successfully.
Result<std::string> runCaptured(const std::string& path, const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err(Error{"pipe: " + ErrnoText(errno), errno});

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The program ignores SIGPIPE for itself; the commands it runs expect the usual dispositions.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return Err(Error{"fork/exec " + path + ": " + ErrnoText(rc), rc});
    }

    std::string out;
    std::array<char, 4096> buf;
    int readErr = 0;
    for (;;) {
        const ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n > 0) {
            out.append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            readErr = errno;
            break;
        }
    }
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Err(Error{"wait: " + ErrnoText(errno), errno});
    }
    const std::string what = commandText(argv);
    if (readErr != 0) return Err(Error{"read output of " + what + ": " + ErrnoText(readErr), readErr});
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return Err(Error{what + ": exit status " + std::to_string(WEXITSTATUS(status))});
    }
    if (WIFSIGNALED(status)) {
        return Err(Error{what + ": signal: " + std::string(strsignal(WTERMSIG(status)))});
    }
    return out;
}

// The working directory, as the shell names it when that name is still accurate, so that a
// directory reached through a symbolic link keeps the name it was reached by.
Result<std::string> workingDir() {
    struct stat dot {};
    if (::stat(".", &dot) != 0) return Err(Error{"getwd: " + ErrnoText(errno), errno});
    if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
        struct stat st {};
        if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) return std::string(pwd);
    }
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
        if (errno != ERANGE) return Err(Error{"getwd: " + ErrnoText(errno), errno});
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = isAbs(path);
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            // ".." at the root stays at the root.
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return "";
    if (dir.empty()) return CleanPath(name);
    if (name.empty()) return CleanPath(dir);
    std::string joined(dir);
    joined += '/';
    joined += name;
    return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
    if (isAbs(path)) return CleanPath(path);
    auto wd = workingDir();
    if (!wd) return Err(wd.error());
    return JoinPath(*wd, path);
}

Result<std::string> LookPath(std::string_view name) {
    const std::string file(name);
    if (file.find('/') != std::string::npos) {
        if (const int err = checkExecutable(file); err != 0) {
            return Err(Error{"exec: \"" + file + "\": stat " + file + ": " + ErrnoText(err), err});
        }
        return file;
    }
    if (file.empty()) return Err(notFound(file));
    const char* env = std::getenv("PATH");
    const std::string_view dirs = env != nullptr ? env : "";
    if (dirs.empty()) return Err(notFound(file));
    size_t i = 0;
    for (;;) {
        size_t j = dirs.find(':', i);
        const bool last = j == std::string_view::npos;
        if (last) j = dirs.size();
        std::string_view dir = dirs.substr(i, j - i);
        if (dir.empty()) dir = ".";
        const std::string candidate = JoinPath(dir, file);
        if (checkExecutable(candidate) == 0) {
            // Running a program picked up through a relative entry would depend on where the
            // process happens to stand: refuse it, as careful shells do.
            if (!isAbs(candidate)) {
                return Err(
                    Error{"exec: \"" + file + "\": cannot run executable found relative to current directory", EACCES});
            }
            return candidate;
        }
        if (last) break;
        i = j + 1;
    }
    return Err(notFound(file));
}

void SetProgramName(std::string name) { gProgramName = std::move(name); }
const std::string& ProgramName() { return gProgramName; }

Result<std::string> ExecPath() {
    auto found = LookPath(gProgramName);
    if (!found) return Err(found.error());
    return AbsPath(*found);
}

Result<std::string> ExecDir() {
    auto path = ExecPath();
    if (!path) return Err(path.error());
    return DirPath(*path);
}

Result<std::string> HomeDir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);

    // Only a missing getent lets the shell answer instead; any other failure is the answer.
    auto getent = LookPath("getent");
    if (!getent && getent.error().sys != ENOENT) return Err(getent.error());
    if (getent) {
        auto entry = runCaptured(*getent, {"getent", "passwd", std::to_string(::getuid())});
        if (!entry) return Err(entry.error());
        const std::string_view line = trimBlanks(*entry);
        if (!line.empty()) {
            // name:password:uid:gid:gecos:home:shell, the shell keeping any further colons.
            std::vector<std::string_view> fields;
            size_t i = 0;
            while (fields.size() < 6) {
                const size_t j = line.find(':', i);
                fields.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
                if (j == std::string_view::npos) break;
                i = j + 1;
            }
            if (fields.size() >= 6) return std::string(fields[5]);
        }
    }

    auto sh = LookPath("sh");
    if (!sh) return Err(sh.error());
    auto shell = runCaptured(*sh, {"sh", "-c", "cd && pwd"});
    if (!shell) return Err(shell.error());
    const std::string_view dir = trimBlanks(*shell);
    if (dir.empty()) return Err(Error{"Blank output when reading home directory."});
    return std::string(dir);
}

}  // namespace ferri
