// Configuration records: what the file, the hand-over file and the display carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace ferri {

// A JSON list that remembers whether it was absent (null) or present, possibly empty ([]).
template <class T>
struct List {
    std::vector<T> items;
    bool present = false;

    List() = default;
    List(std::initializer_list<T> init) : items(init), present(true) {}

    bool null() const { return !present; }
    bool empty() const { return items.empty(); }
    size_t size() const { return items.size(); }
    auto begin() { return items.begin(); }
    auto end() { return items.end(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    void push_back(T v) {
        present = true;
        items.push_back(std::move(v));
    }
    // Makes the list present and empty ("[]").
    void clear() {
        present = true;
        items.clear();
    }
    // Makes the list absent (null).
    void reset() {
        present = false;
        items.clear();
    }
    bool operator==(const List&) const = default;
};

struct CertItem {
    std::string CertFile;  // "cert"
    std::string CertPem;   // "cert_pem"
    bool operator==(const CertItem&) const = default;
};

struct CertKeyPair {
    std::string CertFile;    // "cert"
    std::string KeyFile;     // "key"
    std::string CertPem;     // "cert_pem" (loaded data)
    std::string KeyPem;      // "key_pem" (loaded data)
    std::string Passphrase;  // "passphrase"
    bool operator==(const CertKeyPair&) const = default;
};

// The PROXY header a connect side sends before any other byte.
enum class ProxyHeaderVersion { V1, V2 };

// How a connect side with several servers picks one for a client.
enum class BalanceMode { Failover, RoundRobin, LeastConnections };

struct TCPListen {
    std::string Addr;           // "address"
    int32_t Port = 0;           // "port"
    List<CertKeyPair> Certs;    // "certs"
    std::string ClientAuth;     // "client-auth"
    std::string ClientVerify;   // "client-verify"
    List<std::string> CACerts;  // "ca"
    List<CertItem> CADatas;     // "ca_pem" (loaded data)
    std::string Custom;         // "custom"
    // Optional settings: absent unless the file names them, and then left out of the hand-over
    // file and the display. Counts and seconds take whole numbers from 0 up.
    std::optional<int32_t> HandshakeTimeout;  // "handshake-timeout", seconds (absent: 60; 0: none)
    std::optional<int32_t> IdleTimeout;       // "idle-timeout", seconds (absent or 0: none)
    std::optional<int32_t> MaxConnections;    // "max-connections", live pairs (absent or 0: no limit)
    std::optional<bool> AcceptProxy;          // "accept-proxy": each client starts with a PROXY header
    std::optional<bool> ReusePort;            // "reuse-port": SO_REUSEPORT on the listening socket
    // Who may connect (see PeerChecks below).
    std::optional<List<std::string>> Allow;            // "allow": "kind:value" identities, one must match
    std::optional<List<std::string>> PinSha256;        // "pin-sha256": base64 SHA-256 of accepted keys
    std::optional<List<std::string>> Crl;              // "crl": files of certificate revocation lists
    std::optional<List<CertItem>> CrlDatas;            // "crl_pem" (loaded data): the CRLs as PEM text
    std::optional<List<std::string>> AcceptProxyFrom;  // "accept-proxy-from": addresses or CIDR prefixes
    // Endpoints: "address" may name a Unix-domain socket ("unix:/path", "unix:@name").
    std::optional<std::string> SocketMode;  // "socket-mode": octal mode of the socket file (absent: 0666)
    std::optional<int32_t> Keepalive;       // "keepalive": idle seconds before TCP keep-alive probes (0: system's)
    std::optional<int32_t> UserTimeout;     // "user-timeout": seconds sent data may stay unacknowledged
    // Several tunnels on one endpoint, chosen by the ClientHello's server name (config/routes).
    std::optional<List<std::string>> ServerNames;  // "server-names": exact names, or "*." and a name
    std::optional<bool> Passthrough;               // "passthrough": the client's TLS bytes go to the backend as sent
    bool operator==(const TCPListen&) const = default;
};

struct TCPConnect {
    std::string Addr;           // "address"
    int32_t Port = 0;           // "port"
    int32_t Timeout = 0;        // "timeout", seconds
    bool ConnectTLS = false;    // "tls"
    std::string ServerName;     // "server-name"
    List<CertKeyPair> Certs;    // "certs"
    std::string ServerVerify;   // "server-verify"
    List<std::string> CACerts;  // "ca"
    List<CertItem> CADatas;     // "ca_pem" (loaded data)
    std::string Custom;         // "custom"

    std::optional<ProxyHeaderVersion> ProxyProtocol;  // "proxy-protocol": "v1" or "v2"
    std::optional<List<std::string>> Allow;           // "allow", as on the listen side
    std::optional<List<std::string>> PinSha256;       // "pin-sha256"
    std::optional<List<std::string>> Crl;             // "crl"
    std::optional<List<CertItem>> CrlDatas;           // "crl_pem" (loaded data)
    std::optional<int32_t> Keepalive;                 // "keepalive", as on the listen side
    std::optional<int32_t> UserTimeout;               // "user-timeout"
    // Several servers: "address"/"port" is the first, "servers" the others, as "host:port" texts.
    std::optional<List<std::string>> Servers;  // "servers"
    std::optional<BalanceMode> Balance;        // "balance" (absent: failover)
    std::optional<int32_t> HealthCheck;        // "health-check", seconds between checks (absent or 0: none)
    bool operator==(const TCPConnect&) const = default;
};

struct Tunnel {
    TCPListen Listen;    // "listen"
    TCPConnect Connect;  // "connect"
    // "name": a short label for the connection log, the metrics and --check (TunnelNameProblem).
    std::optional<std::string> TunnelName;
    bool operator==(const Tunnel&) const = default;
};

struct Config {
    std::string User;                     // "user"
    std::string Group;                    // "group"
    List<Tunnel> Tunnels;                 // "tunnels"
    std::optional<int32_t> DrainTimeout;  // "drain-timeout", seconds a stop waits (absent or 0: none)
    // "drain-grace": seconds a draining stop keeps accepting before it closes the listeners
    std::optional<int32_t> DrainGrace;
    // Optional keys: absent ones are neither encoded nor shown.
    std::optional<bool> LogConnections;  // "log-connections"
    std::optional<std::string> Metrics;  // "metrics", an endpoint text
    // Loaded data: the configuration file the launcher read, so that the daemon can read it again
    // on a reload (it has only the hand-over file).
    std::optional<std::string> SourceFile;     // "config_file"
    std::optional<std::string> TicketKeys;     // "ticket-keys": file of session-ticket keys
    std::optional<std::string> TicketKeyData;  // "ticket_keys" (loaded data): the keys, one base64 line each
    std::optional<std::string> PidFile;        // "pid-file": the daemon's pid while its tunnels run
    std::optional<bool> LogTimestamps;   // "log-timestamps": status and log lines to a file or pipe start with the time
    std::optional<std::string> LogFile;  // "log-file": the connection log goes here, reopened on SIGUSR1
    // Loaded data: the descriptor of the pipe the launcher waits on, written once the tunnels run.
    std::optional<int32_t> StartReportFd;  // "start_report_fd"
    std::optional<bool> WatchFiles;        // "watch-files": credentials reloaded when their files change
    bool operator==(const Config&) const = default;
};

// The listener's handshake limit in seconds: "handshake-timeout", 60 when absent; 0 sets none.
constexpr int32_t kDefaultHandshakeTimeout = 60;
inline int32_t HandshakeTimeoutOf(const TCPListen& l) { return l.HandshakeTimeout.value_or(kDefaultHandshakeTimeout); }

// "failover", "round-robin" or "least-connections".
const char* BalanceName(BalanceMode mode);

// The tunnel label "<laddr:lport -> caddr:cport>" used by every message about a tunnel; a Unix
// address stands as written, without a port.
std::string Name(const Tunnel& t);

// What the connection log, the metrics' "tunnel" label and --check's findings call a tunnel: its
// "name" when it has one, else the tunnel label. Status lines keep the tunnel label.
std::string LogLabel(const Tunnel& t);

// Longest "name" a tunnel may have.
inline constexpr std::size_t kMaxTunnelName = 64;
// Why text is no tunnel "name" (1 to kMaxTunnelName ASCII letters, digits, "-", "_" and "."), or
// nothing when it is one. A bad character is named by its place (from 1), never quoted.
std::optional<std::string> TunnelNameProblem(std::string_view text);

// "host:port", the host in brackets when it contains a colon.
std::string Endpoint(const std::string& host, int32_t port);

// An endpoint text as "metrics" takes it: "host:port" or "[v6 address]:port", port 1 to 65535; an
// empty host means the loopback address 127.0.0.1. The error says what is wrong without repeating
// the text.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
Result<HostPort> ParseEndpointText(std::string_view text);

}  // namespace ferri
