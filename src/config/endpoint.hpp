// What a side's "address" names: a TCP host and port, or a Unix-domain socket ("unix:/path",
// "unix:@name"); the text messages show for it; the listen side's "socket-mode".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "sys/error.hpp"
#include "sys/unix_socket.hpp"

namespace ferri {

// The Unix-domain address an "address" names, or nothing for a TCP host.
std::optional<UnixAddress> UnixAddressOf(std::string_view address);
inline bool IsUnixAddress(std::string_view address) { return address.starts_with("unix:"); }

// Why an "address" cannot be used (a Unix name that is empty or longer than the kernel takes), or
// nothing; TCP hosts are left to the listener and dialer as before.
std::optional<std::string> AddressProblem(std::string_view address);

// A side's endpoint as messages show it: a Unix address as written, otherwise "host:port".
std::string SideEndpoint(const std::string& address, int32_t port);

// "socket-mode": octal digits (at most 4, leading 0 optional) up to 0777.
Result<mode_t> ParseSocketMode(std::string_view text);
// The mode a listen side's socket file gets: "socket-mode", 0666 when absent.
constexpr mode_t kDefaultSocketMode = 0666;
mode_t SocketModeOf(const TCPListen& l);

// A TLS connect side on a Unix address has no host name to check the certificate against: it needs
// "server-name" unless "server-verify" is "skip". The reason when it lacks one.
std::optional<std::string> UnixTlsProblem(const TCPConnect& c);

}  // namespace ferri
