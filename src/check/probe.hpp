// The check's own contact with the network: binding a listen endpoint and releasing it, and one
// test dial of a backend with its TLS policy, both on blocking-free plain sockets with a deadline.
#pragma once

#include <chrono>
#include <optional>

#include "config/model.hpp"
#include "sys/error.hpp"

namespace ferri {

// Binds and listens on the side's endpoint as the listener would, then closes the socket again.
std::optional<Error> TryBind(const TCPListen& listen);

// Binds and listens on a host (empty: every address) and port, then closes the socket again.
std::optional<Error> TryBindEndpoint(const std::string& host, int32_t port);

// The pid of a running ferrimond process that listens on TCP port (from /proc), if any; only
// processes whose descriptors this process may look at are found.
std::optional<int> FerrimondListeningOn(int32_t port);

// How long a test dial of this connect side may take: its "timeout", or limit when that is 0 (no
// limit would leave the check waiting on an unanswered backend).
std::chrono::milliseconds DialBudget(const TCPConnect& connect, std::chrono::milliseconds limit);

// Connects to the backend and, with "tls", completes a handshake under the side's whole TLS policy
// (verification, server name, pinning, client certificates, custom settings); then hangs up.
// `server` and `port` name one of several servers instead of the connect side's own address.
std::optional<Error> TestDial(const Tunnel& tunnel, std::chrono::milliseconds budget,
                              const std::string* server = nullptr, int32_t port = 0);

}  // namespace ferri
