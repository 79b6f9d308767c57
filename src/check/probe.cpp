// The check's own contact with the network: binding a listen endpoint and releasing it, and one
// test dial of a backend with its TLS policy, both on blocking-free plain sockets with a deadline.
#include "check/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/endpoint.hpp"
#include "proxy/proxy_protocol.hpp"
#include "tls/contexts.hpp"

namespace ferri {

namespace {

using Clock = std::chrono::steady_clock;
// How long a test dial waits after a TLS 1.3 handshake for the backend to refuse the client's
// certificate.
constexpr auto kVerdictWait = std::chrono::milliseconds(300);

// Owns one descriptor for a scope, so the early returns in the functions below close it without
// extra code. It can't be copied, since two owners would close the same number twice, and the
// second close could hit a descriptor opened in between. A negative value, as left by a failed
// socket call, is not closed.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Lets unique_ptr release the whole result list of getaddrinfo. One call on the head frees every
// linked entry, so pointers into the list die with the owner.
struct AddrInfoFree {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// Resolves a host into a list of stream addresses of either family, owned by the result. The port
// goes in as decimal text, and AI_NUMERICSERV keeps the resolver from looking it up as a service
// name. With passive set, the addresses are meant for binding; without it, for connecting. On
// failure the message names the host, and callers put their own "listen" or "dial" prefix before
// it.
Result<std::unique_ptr<addrinfo, AddrInfoFree>> lookup(const std::string& host, int32_t port, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return Err(Error{fmt::format("lookup {}: {}", host, gai_strerror(rc))});
    return std::unique_ptr<addrinfo, AddrInfoFree>(found);
}

// A Unix listen address: a path that is free is bound and removed again at once, a stale socket
// file (which a start replaces) passes, a live one is in use, anything else is an error.
std::optional<Error> tryBindUnix(const UnixAddress& a, const std::string& where) {
    // A name that makes no valid address is refused before anything touches the file system.
    if (auto why = UnixAddressProblem(a)) return Error{where + ": " + *why, EINVAL};
    if (!a.abstract) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link counts as something that is not a
        // socket, even when it points to one. When lstat fails, the code goes on to bind, which
        // reports causes such as a missing directory itself.
        if (::lstat(a.name.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return Error{where + ": " + a.name + " exists and is not a socket", EEXIST};
            Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un sa{};
            const socklen_t len = FillUnixSockaddr(a, sa);
            // Connecting tells a live socket file from a stale one: a listener accepts, or has a
            // full backlog (EAGAIN), and both mean the path is taken. Any other failure counts as
            // stale, and the file is left where it is.
            if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0 || errno == EAGAIN) {
                return Error{where + ": " + ErrnoText(EADDRINUSE), EADDRINUSE};
            }
            return std::nullopt;
        }
    }
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return Error{where + ": " + ErrnoText(errno), errno};
    sockaddr_un sa{};
    const socklen_t len = FillUnixSockaddr(a, sa);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
        return Error{where + ": " + ErrnoText(errno), errno};
    }
    // Closing a bound Unix socket leaves its file behind, so it is removed here. This point is
    // reached only after bind succeeded, which fails on an existing path, so the file is the one
    // just created. An abstract name has no file and goes away with the descriptor.
    if (!a.abstract) ::unlink(a.name.c_str());
    return std::nullopt;
}

// Makes one bind attempt and returns 0 or the errno value. The return value is taken before the
// destructor of s closes the socket, so that close cannot disturb it.
int bindOne(int family, const sockaddr* addr, socklen_t len, bool dualStack) {
    Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return errno;
    const int on = 1, off = 0;
    // Allows binding while old connections on the port are still in TIME_WAIT, which would
    // otherwise look like a port in use.
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With V6ONLY off, the IPv6 wildcard socket covers IPv4 too, so one bind tests both families.
    if (dualStack) setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Listening is part of the test: with SO_REUSEADDR, Linux can let two sockets bind the same
    // port as long as neither listens, and the conflict then shows only at listen.
    if (::bind(s.fd, addr, len) != 0 || ::listen(s.fd, 1) != 0) return errno;
    return 0;
}

// Waits for the descriptor until the deadline; false when the time ran out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The remainder is cut to whole milliseconds, so less than one millisecond left already
        // counts as run out.
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // The cap keeps the value within poll's int argument. A deadline 150 seconds away is
        // waited for in rounds of 60, 60 and about 30 seconds; a round that ends without an event,
        // or is interrupted, just measures the time again.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // let the next call report the descriptor's state
    }
}

// Opens a non-blocking connection to one address. On success the caller owns the returned
// descriptor, which stays non-blocking because sendAll and handshake rely on EAGAIN or WANT
// results to keep the deadline. On failure the descriptor is closed here.
Result<int> connectOne(const addrinfo& ai, Clock::time_point deadline) {
    const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Err(Error{ErrnoText(errno), errno});
    // Takes the error as a value, so that close cannot overwrite errno before the message is made.
    auto fail = [fd](int err) {
        ::close(fd);
        return Err(Error{ErrnoText(err), err});
    };
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail(errno);
        if (!waitFor(fd, POLLOUT, deadline)) return fail(ETIMEDOUT);
        int err = 0;
        socklen_t len = sizeof err;
        // Being writable only means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the reason, such as ECONNREFUSED.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(err);
    }
    return fd;
}

// Writes all of data before the deadline.
std::optional<Error> sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, whose default action ends the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // A send may take only part of the data: if 10 of 16 bytes went out, the next round
            // sends the remaining 6.
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) return Error{"timed out", ETIMEDOUT};
            continue;
        }
        return Error{ErrnoText(errno), errno};
    }
    return std::nullopt;
}

// Runs the client side of TLS on a connected non-blocking socket and returns nothing when it
// succeeds. The descriptor stays with the caller, as SSL_set_fd does not take ownership, so it has
// to stay open until this returns. An empty host means that the tunnel's own connect address is
// being dialled.
std::optional<Error> handshake(int fd, const Tunnel& t, Clock::time_point deadline, std::string_view host) {
    auto cc = BuildClientContext(t.Connect);
    if (!cc->ctx) return Error{"tls: cannot build the client settings"};
    SslPtr ssl(SSL_new(cc->ctx.get()));
    if (!ssl) return Error{"tls: " + OpenSslErrors()};
    // Passed to the preparation and again to the error text after a failed handshake, so it has to
    // live through the whole loop.
    PeerCheck check;
    if (auto err = PrepareClientSsl(ssl.get(), *cc, t, check, host)) return err;
    SSL_set_fd(ssl.get(), fd);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could make a plain WANT_READ look like a failure.
        ERR_clear_error();
        const int rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        const int why = SSL_get_error(ssl.get(), rc);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            // The side to wait for comes from OpenSSL, not from the step at hand: a handshake that
            // has just written may need to read next. Each wait uses the same deadline, so many
            // round trips cannot stretch the budget.
            if (!waitFor(fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                return Error{"tls: handshake timed out", ETIMEDOUT};
            }
            continue;
        }
        std::string detail = OpenSslErrors();
        // An empty error queue still needs a readable reason. SSL_ERROR_SYSCALL without a queued
        // error is reported as the backend closing the connection.
        if (detail.empty()) detail = why == SSL_ERROR_SYSCALL ? "connection closed by the backend" : "failed";
        return Error{ClientHandshakeError(ssl.get(), check, "tls: handshake " + detail)};
    }
    // A TLS 1.3 server judges the client's certificate after the client has finished: its verdict
    // comes as an alert on the first read. Whatever else comes (tickets, data, the end) is fine.
    if (SSL_version(ssl.get()) == TLS1_3_VERSION) {
        // The extra wait never passes the dial's own deadline: with 100 ms left it lasts 100 ms,
        // with 5 s left it lasts 300 ms.
        const auto verdictBy = std::min(deadline, Clock::now() + kVerdictWait);
        char byte;
        for (;;) {
            ERR_clear_error();
            size_t got = 0;
            if (SSL_read_ex(ssl.get(), &byte, 1, &got) == 1) break;
            const int why = SSL_get_error(ssl.get(), 0);
            // Session tickets are handled inside the read and can end in WANT_READ again, so the
            // loop goes on, but against the fixed verdictBy. Silence until then falls through to
            // the break and counts as accepted.
            if (why == SSL_ERROR_WANT_READ && waitFor(fd, POLLIN, verdictBy)) continue;
            if (why == SSL_ERROR_SSL) {
                const std::string detail = OpenSslErrors();
                return Error{"tls: the backend refused the handshake: " + (detail.empty() ? "alert" : detail)};
            }
            break;
        }
    }
    SSL_shutdown(ssl.get());  // one try: the backend need not answer
    ERR_clear_error();
    return std::nullopt;
}

}  // namespace

// Chooses the kind of test by the address: a Unix address goes to the file-based test and its port
// is ignored; anything else is a host and port.
std::optional<Error> TryBind(const TCPListen& l) {
    if (auto unix = UnixAddressOf(l.Addr)) return tryBindUnix(*unix, "listen " + l.Addr);
    return TryBindEndpoint(l.Addr, l.Port);
}

std::optional<Error> TryBindEndpoint(const std::string& host, int32_t port) {
    const std::string where = "listen " + Endpoint(host, port);
    if (port < 0 || port > 65535) return Error{where + ": invalid port"};
    int err = 0;
    // An empty host means every address. The dual-stack IPv6 wildcard is tried first, and IPv4
    // alone is used only when the system has no IPv6 support. Other errors, such as a port in use,
    // are reported as they are.
    if (host.empty()) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(static_cast<uint16_t>(port));
        err = bindOne(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
        if (err == EAFNOSUPPORT) {
            sockaddr_in any4{};
            any4.sin_family = AF_INET;
            any4.sin_port = htons(static_cast<uint16_t>(port));
            err = bindOne(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
        }
    } else {
        auto found = lookup(host, port, true);
        if (!found) return Error{where + ": " + found.error().message};
        // Stands as the result if the list holds no address.
        err = EADDRNOTAVAIL;
        for (const addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
            err = bindOne(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
            // One address that binds is enough for success. If none does, the error of the last
            // one tried is reported.
            if (err == 0) break;
        }
    }
    if (err != 0) return Error{where + ": " + ErrnoText(err), err};
    return std::nullopt;
}

namespace {

// Socket inodes listening on port, from one of /proc/net/tcp and /proc/net/tcp6.
void listeningInodes(const char* table, int32_t port, std::vector<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The columns are split at blanks, and the inode is the tenth. The ones before it are read
        // just to get there.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode)) {
            continue;
        }
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        // The local column is a hex address and port: in "0100007F:1F90" the text after the last
        // colon is 1F90, which is 8080.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) out.push_back(inode);
    }
}

}  // namespace

// Links port to process in two steps: the tables under /proc/net give the inodes of the listening
// sockets, then the descriptors of each process named ferrimond are searched for one of them. The
// first match wins.
std::optional<int> FerrimondListeningOn(int32_t port) {
    std::vector<std::string> inodes;
    listeningInodes("/proc/net/tcp", port, inodes);
    listeningInodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return std::nullopt;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(proc.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "ferrimond") continue;
        std::error_code fdErr;
        // Processes come and go during the walk, and others' descriptors may be closed to us. The
        // error codes make such an entry yield nothing instead of throwing.
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdErr)) {
            std::error_code linkErr;
            const std::string target = std::filesystem::read_symlink(fd.path(), linkErr).string();
            if (linkErr || !target.starts_with("socket:[")) continue;
            // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are
            // taken from position 8, giving "12345".
            const std::string inode = target.substr(8, target.size() - 9);
            if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return std::stoi(pid);
        }
    }
    return std::nullopt;
}

// The timeout is in seconds and is multiplied in 64 bits, as 3000000 s is 3000000000 ms, more than
// 32 bits hold. A negative value becomes 0, which TestDial reports as timed out at once. A
// positive one is not cut down to limit.
std::chrono::milliseconds DialBudget(const TCPConnect& c, std::chrono::milliseconds limit) {
    if (c.Timeout == 0) return limit;
    return std::chrono::milliseconds(std::max<int64_t>(0, int64_t{c.Timeout} * 1000));
}

// Looks up the address, connects, sends the PROXY header if one is set, then does TLS if that is
// on, all against one deadline. Returns nothing on success; errors begin with "dial" and the
// endpoint.
std::optional<Error> TestDial(const Tunnel& t, std::chrono::milliseconds budget, const std::string* server,
                              int32_t serverPort) {
    const TCPConnect& c = t.Connect;
    const std::string& host = server != nullptr ? *server : c.Addr;
    const int32_t port = server != nullptr ? serverPort : c.Port;
    const std::string where = "dial " + SideEndpoint(host, port);
    // Set before the lookup, so time spent resolving is taken from what is left for connecting and
    // the handshake.
    const auto deadline = Clock::now() + budget;
    if (budget.count() <= 0) return Error{where + ": timed out", ETIMEDOUT};
    const auto unix = UnixAddressOf(host);
    if (!unix && (port < 0 || port > 65535)) return Error{where + ": invalid port"};
    std::unique_ptr<addrinfo, AddrInfoFree> found;
    // A Unix address is put in the same form as a lookup result, so the loop below serves both.
    // Its ai_next is null from the zero initialisation, which makes it a list of one. It points
    // into unixAddr, which therefore has to outlive the loop.
    addrinfo unixInfo{};
    sockaddr_un unixAddr{};
    if (unix) {
        unixInfo.ai_family = AF_UNIX;
        unixInfo.ai_addrlen = FillUnixSockaddr(*unix, unixAddr);
        unixInfo.ai_addr = reinterpret_cast<sockaddr*>(&unixAddr);
    } else {
        auto looked = lookup(host, port, false);
        if (!looked) return Error{where + ": " + looked.error().message};
        found = std::move(*looked);
    }
    Error last{"no address"};
    // Only a failed connect moves on to the next address. Once connected, the outcome of the
    // header and the handshake is final, so a TLS error is not hidden by trying another address.
    for (const addrinfo* ai = unix ? &unixInfo : found.get(); ai != nullptr; ai = ai->ai_next) {
        auto fd = connectOne(*ai, deadline);
        if (!fd) {
            last = fd.error();
            continue;
        }
        Fd sock(*fd);
        // A backend that expects a PROXY header reads one before anything else, TLS included: this
        // connection is our own, so it says so (v2 LOCAL, v1 UNKNOWN) rather than name a client.
        if (c.ProxyProtocol) {
            const auto version = *c.ProxyProtocol == ProxyHeaderVersion::V1 ? ProxyVersion::V1 : ProxyVersion::V2;
            if (auto err = sendAll(sock.fd, EncodeProxyLocal(version), deadline)) {
                return Error{where + ": PROXY header: " + err->message, err->sys};
            }
        }
        if (!c.ConnectTLS) return std::nullopt;
        if (auto err = handshake(sock.fd, t, deadline, server != nullptr ? std::string_view(host) : std::string_view()))
            return Error{where + ": " + err->message, err->sys};
        return std::nullopt;
    }
    // A timeout gets the same wording here as when the budget was empty from the start.
    if (last.sys == ETIMEDOUT) return Error{where + ": timed out", ETIMEDOUT};
    return Error{where + ": " + last.message, last.sys};
}

}  // namespace ferri
