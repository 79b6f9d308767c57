// Unix-domain stream sockets: addresses, a listener's socket file, a non-blocking dial.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "sys/error.hpp"

namespace ferri {

// A socket file's path, or a name in the abstract namespace (written "@name", kept without the @).
struct UnixAddress {
    std::string name;
    bool abstract = false;
    bool operator==(const UnixAddress&) const = default;
};

// The longest name the kernel takes: sun_path less the terminating zero a path needs (an abstract
// name has no terminator but its leading zero byte takes the place).
constexpr std::size_t kUnixNameMax = sizeof(sockaddr_un::sun_path) - 1;

// What makes a name unusable (empty, too long, a zero byte), or nothing.
std::optional<std::string> UnixAddressProblem(const UnixAddress& a);

// The address as the socket calls take it; the length counts what the name uses.
socklen_t FillUnixSockaddr(const UnixAddress& a, sockaddr_un& sa);

// "unix:/path" or "unix:@name".
std::string UnixAddressText(const UnixAddress& a);

// A listening socket (non-blocking, close-on-exec) on the address. For a path: a socket file nobody
// accepts on any more is replaced, a live one is "address already in use", anything else there is
// an error naming the path; the new file gets `mode` exactly, whatever the umask.
Result<int> ListenUnix(const UnixAddress& a, mode_t mode);

// Remembers a socket file this process made, so that a stop removes it (RemoveUnixSocketFiles).
// Thread-safe; names are kept for the life of the process.
void RegisterUnixSocketFile(const std::string& path);
// Removes the files registered; for the end of the process (no lock taken: a stop from a signal
// handler's thread must not wait for a tunnel that is starting).
void RemoveUnixSocketFiles();

// Starts a non-blocking connect to the address: the descriptor, and 0 or the errno of connect(2)
// (EINPROGRESS/EAGAIN mean "wait for writable, then ask SO_ERROR"). An error making the socket is
// returned as such.
struct UnixDial {
    int fd = -1;
    int connectErrno = 0;
};
Result<UnixDial> StartUnixConnect(const UnixAddress& a);

// The peer's credentials of an accepted Unix socket, as "unix:pid=N,uid=U", or "unix".
std::string UnixPeerText(int fd);

// Whether a connected socket is a Unix-domain one.
bool IsUnixSocket(int fd);

}  // namespace ferri
