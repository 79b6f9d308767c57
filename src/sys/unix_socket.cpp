// Unix-domain stream sockets: addresses, a listener's socket file, a non-blocking dial.
#include "sys/unix_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace ferri {

namespace {

// Turns a UnixAddress into sockets: ListenUnix makes a listening one and StartUnixConnect begins a
// connection, both after UnixAddressProblem has accepted the name and FillUnixSockaddr has laid it
// out for the kernel. For a path, ListenUnix probes an existing socket file with liveListener and
// unlinks it only when the connection is refused. It does not register the file it creates; that
// takes a call to RegisterUnixSocketFile, whose table RemoveUnixSocketFiles empties.
Error errnoError(int err) { return Error{ErrnoText(err), err}; }

// Whether something accepts on the socket file at `a` (a blocking connect: a Unix connect answers
// at once, refused when nobody listens).
Result<bool> liveListener(const UnixAddress& a) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(errnoError(errno));
    sockaddr_un sa{};
    const socklen_t len = FillUnixSockaddr(a, sa);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
    const int err = errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN) return true;  // EAGAIN: a listener with a full backlog
    if (err == ECONNREFUSED) return false;
    // Anything else, such as EACCES, does not tell whether someone listens, so ListenUnix gives up
    // and the file stays.
    return Err(Error{"probe " + a.name + ": " + ErrnoText(err), err});
}

constexpr std::size_t kMaxFiles = 4096;
// A null slot is one not yet filled or already removed.
std::array<std::atomic<char*>, kMaxFiles> files{};
std::atomic<std::size_t> fileCount{0};

}  // namespace

std::optional<std::string> UnixAddressProblem(const UnixAddress& a) {
    if (a.name.empty()) return a.abstract ? "empty abstract socket name" : "empty socket path";
    if (a.name.find('\0') != std::string::npos) return "zero byte in socket name";
    if (a.name.size() > kUnixNameMax) {
        return "socket name of " + std::to_string(a.name.size()) + " bytes, longer than the " +
               std::to_string(kUnixNameMax) + " the system allows";
    }
    return std::nullopt;
}

socklen_t FillUnixSockaddr(const UnixAddress& a, sockaddr_un& sa) {
    sa = {};
    sa.sun_family = AF_UNIX;
    // A longer name would be cut here without notice, hence the check by UnixAddressProblem
    // beforehand.
    const std::size_t n = std::min(a.name.size(), kUnixNameMax);
    if (a.abstract) {
        std::memcpy(sa.sun_path + 1, a.name.data(), n);
        // The zero byte before the name marks it as abstract and is counted, but no terminator is:
        // every counted byte belongs to an abstract name. "abc" gives the offset plus 4, as it
        // does for a path, where the fourth byte is the terminator.
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    }
    std::memcpy(sa.sun_path, a.name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

std::string UnixAddressText(const UnixAddress& a) { return (a.abstract ? "unix:@" : "unix:") + a.name; }

Result<int> ListenUnix(const UnixAddress& a, mode_t mode) {
    if (auto why = UnixAddressProblem(a)) return Err(Error{*why, EINVAL});
    if (!a.abstract) {
        struct stat st {};
        // lstat judges a symbolic link itself, so one pointing at a socket is refused too.
        if (::lstat(a.name.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return Err(Error{a.name + " exists and is not a socket", EEXIST});
            auto live = liveListener(a);
            if (!live) return Err(live.error());
            if (*live) return Err(errnoError(EADDRINUSE));
            // Left by a process that ended without removing it.
            if (::unlink(a.name.c_str()) != 0 && errno != ENOENT) {
                return Err(Error{"remove stale " + a.name + ": " + ErrnoText(errno), errno});
            }
        } else if (errno != ENOENT) {
            return Err(Error{"stat " + a.name + ": " + ErrnoText(errno), errno});
        }
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(errnoError(errno));
    sockaddr_un sa{};
    const socklen_t len = FillUnixSockaddr(a, sa);
    // The file comes into being without any permission (umask 0777) and gets its mode next, so
    // nobody connects in between under a wider mode. The umask is the process's: nothing else
    // creates files while tunnels start.
    const mode_t old = a.abstract ? 0 : ::umask(0777);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len);
    // Saved at once, because the close below may change errno.
    const int bindErr = errno;
    if (!a.abstract) ::umask(old);
    if (rc != 0) {
        ::close(fd);
        return Err(errnoError(bindErr));
    }
    if (!a.abstract && ::chmod(a.name.c_str(), mode) != 0) {
        const int err = errno;
        ::unlink(a.name.c_str());
        ::close(fd);
        return Err(Error{"chmod " + a.name + ": " + ErrnoText(err), err});
    }
    // Listening starts after chmod, so clients are admitted under the final mode.
    if (::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        // bind created the file, so a failure from here on has to remove it.
        if (!a.abstract) ::unlink(a.name.c_str());
        ::close(fd);
        return Err(errnoError(err));
    }
    return fd;
}

void RegisterUnixSocketFile(const std::string& path) {
    const std::size_t i = fileCount.fetch_add(1);
    if (i >= kMaxFiles) return;
    files[i].store(::strdup(path.c_str()), std::memory_order_release);
}

void RemoveUnixSocketFiles() {
    // The count keeps rising when the table is full: after 4100 registrations it reads 4100 and is
    // cut to 4096.
    const std::size_t n = std::min(fileCount.load(), kMaxFiles);
    for (std::size_t i = 0; i < n; ++i) {
        // The exchange lets each path be unlinked once, even when two threads run this together.
        if (char* p = files[i].exchange(nullptr)) ::unlink(p);
    }
}

Result<UnixDial> StartUnixConnect(const UnixAddress& a) {
    if (auto why = UnixAddressProblem(a)) return Err(Error{*why, EINVAL});
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(errnoError(errno));
    sockaddr_un sa{};
    const socklen_t len = FillUnixSockaddr(a, sa);
    UnixDial d{fd, 0};
    // A failed connect still returns the descriptor, which the caller then owns, with the errno
    // beside it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) d.connectErrno = errno;
    return d;
}

std::string UnixPeerText(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) || cred.pid <= 0) {
        return "unix";
    }
    return "unix:pid=" + std::to_string(cred.pid) + ",uid=" + std::to_string(cred.uid);
}

bool IsUnixSocket(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

}  // namespace ferri
