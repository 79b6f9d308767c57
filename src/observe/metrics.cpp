// The metrics endpoint: request parsing, the exposition text and the serving thread.
#include "observe/metrics.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>
#include <utility>

#include "config/model.hpp"

namespace ferri::observe {

// Serves the metrics and health pages over a small HTTP server that runs on one thread of its own.
// After listen() and start(), run() polls the wake-up descriptor, the listening socket and the
// clients; a client's bytes go through ParseHttpRequest and Respond, and writeTo sends the answer
// before the connection is closed. RenderMetrics turns a Scrape into the exposition text and does
// no gathering itself. A started server belongs to its thread, which deletes it after
// stopAndDelete() wakes it, so callers must not touch the object after that call.
Result<MetricsEndpoint> ParseMetricsEndpoint(std::string_view text) {
    auto ep = ParseEndpointText(text);
    if (!ep) return Err(Error{fmt::format("metrics endpoint \"{}\": {}", text, ep.error().message)});
    return MetricsEndpoint{std::move(ep->host), ep->port};
}

namespace {

// The characters HTTP allows in a token. Blanks, colons, control characters and bytes above 0x7e
// are not among them, which the header checks in ParseHttpRequest rely on.
bool isTchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const unsigned char c : s) {
        if (!isTchar(c)) return false;
    }
    return true;
}

// Only a is lowered, so b must be given in lower case: "Content-Length" matches "content-length",
// but not the other way round.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

HttpRequest badRequest(int status) {
    HttpRequest r;
    r.state = HttpRequest::State::Bad;
    r.status = status;
    return r;
}

constexpr std::size_t kMaxMethod = 16;
constexpr std::size_t kMaxTarget = 2048;

}  // namespace

// Works on everything received so far and keeps no state, so readFrom can call it again after each
// read. The result is incomplete until the blank line arrives, then either complete or bad with
// the status to answer.
HttpRequest ParseHttpRequest(std::string_view data) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Without this limit a client that never sends the blank line could make the buffer grow
        // until its deadline.
        if (data.size() >= kMaxRequestHead) return badRequest(431);
        return {};
    }
    // The end may arrive in the same read that passes the limit, so the size of a finished head is
    // checked too, its closing 4 bytes included.
    if (end + 4 > kMaxRequestHead) return badRequest(431);
    // Keeping the last line's CRLF lets every search for a line end below succeed. For "GET /
    // HTTP/1.1" and a blank line, end is 14 and head is 16 bytes, which leaves nothing for the
    // header loop.
    std::string_view head = data.substr(0, end + 2);  // every line with its CRLF

    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return badRequest(400);
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return badRequest(400);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Everything after the second space, so a surplus space or word ends up in the version and
    // fails the comparison below.
    const std::string_view version = line.substr(sp2 + 1);
    if (method.size() > kMaxMethod || !isToken(method)) return badRequest(400);
    if (target.size() > kMaxTarget) return badRequest(414);
    if (target.empty() || target.front() != '/') return badRequest(400);
    for (const unsigned char c : target) {
        // Leaves printable ASCII without the space; anything else has to be percent-encoded by the
        // client.
        if (c < 0x21 || c > 0x7e) return badRequest(400);
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // A well-formed but unsupported version such as "HTTP/2.0" has 8 characters and gets 505;
        // "HTTP/2" has 6 and gets 400.
        return badRequest(version.starts_with("HTTP/") && version.size() == 8 ? 505 : 400);
    }

    while (!head.empty()) {
        const std::size_t next = head.find("\r\n");
        const std::string_view h = head.substr(0, next);
        head.remove_prefix(next + 2);
        const std::size_t colon = h.find(':');
        // A line without a colon, or one continuing the previous header (obsolete folding), is refused.
        if (colon == std::string_view::npos || !isToken(h.substr(0, colon))) return badRequest(400);
        const std::string_view name = h.substr(0, colon);
        // Trimmed before the checks, so "Content-Length:  0 " still compares equal to "0".
        const std::string_view value = trimOws(h.substr(colon + 1));
        for (const unsigned char c : value) {
            if (c == 0x7f || (c < 0x20 && c != '\t')) return badRequest(400);
        }
        // Requests with a body are refused, since the body would never be read. For the same
        // reason the next check accepts a content length of exactly "0" and nothing else.
        if (equalsNoCase(name, "transfer-encoding")) return badRequest(400);
        if (equalsNoCase(name, "content-length") && value != "0") return badRequest(400);
    }

    HttpRequest r;
    r.state = HttpRequest::State::Complete;
    r.method = std::string(method);
    // The query is cut off, so "/metrics?x=1" is served as "/metrics"; without a question mark
    // find gives npos and the whole target is kept.
    r.path = std::string(target.substr(0, target.find('?')));
    return r;
}

namespace {

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 503:
            return "Service Unavailable";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// Content-Length is the size of body even when withBody is false, as a HEAD answer states the
// length a GET would have. extra is pasted in among the headers, so each header in it must end
// with its own CRLF.
std::string response(int status, std::string_view type, const std::string& body, bool withBody,
                     std::string_view extra = {}) {
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n", status,
                    reasonPhrase(status), type, body.size(), extra);
    if (withBody) out += body;
    return out;
}

}  // namespace

// Picks the answer without touching a socket. body is called for /metrics alone, so health probes
// and refused requests do not pay for a scrape; for HEAD it still runs, because the length is
// needed.
std::string Respond(const HttpRequest& req, const std::function<std::string()>& body, const HealthCheck& health) {
    constexpr std::string_view kText = "text/plain; charset=utf-8";
    if (req.state != HttpRequest::State::Complete) {
        // A request that is not complete and carries no status is answered as 400.
        const int status = req.status != 0 ? req.status : 400;
        return response(status, kText, std::string(reasonPhrase(status)) + "\n", true);
    }
    const bool head = req.method == "HEAD";
    if (req.method != "GET" && !head) {
        return response(405, kText, "Method Not Allowed\n", true, "Allow: GET, HEAD\r\n");
    }
    if (req.path == "/healthz" || req.path == "/readyz") {
        const bool live = req.path == "/healthz";
        // Without a health callback both probes report success.
        const bool ok = !health || health(live ? Probe::Live : Probe::Ready);
        if (ok) return response(200, kText, live ? "ok\n" : "ready\n", !head);
        return response(503, kText, live ? "not live\n" : "not ready\n", !head);
    }
    if (req.path != "/metrics") return response(404, kText, "Not Found\n", !head);
    return response(200, "text/plain; version=0.0.4; charset=utf-8", body(), !head);
}

namespace {

// Escapes what would break a quoted label value in the exposition format. Going character by
// character keeps the added backslashes from being escaped again: a"b becomes a\"b.
std::string labelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Writes the two comment lines that head a metric; its samples must follow directly, before the
// next family begins.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Sets the order of the samples on the page. Nothing ties its length to kEnds, so a new End has to
// be added here as well or it will not be shown.
constexpr End kAllEnds[] = {End::Client, End::Backend,   End::Error,      End::IdleTimeout,
                            End::Stop,   End::Keepalive, End::UserTimeout};
// Shown once they have happened: only tunnels with "keepalive" or "user-timeout" have them, and a
// page without them reads as before.
bool shownWhenZero(End e) { return e != End::Keepalive && e != End::UserTimeout; }
// Likewise clients that went without a byte (only TLS and "accept-proxy" listeners have them) and
// the ClientHellos a shared endpoint could not route (only such endpoints have them).
bool shownWhenZero(Failure f) { return f != Failure::NoData && f != Failure::Malformed && f != Failure::NoRoute; }

}  // namespace

// Writes family by family, since the format wants all samples of a metric together; that is why
// the tunnels are gone through again for each one.
std::string RenderMetrics(const Scrape& s) {
    std::string out;
    out.reserve(4096 + s.tunnels.size() * 4096);
    std::vector<std::string> labels;
    // Escaped once up front; labels[i] belongs to s.tunnels[i] throughout.
    for (const auto& t : s.tunnels) labels.push_back(labelValue(t.first));
    // value picks one figure out of a tunnel's totals, so simple metrics need only a name, a help
    // text and a small lambda.
    auto perTunnel = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
        family(out, name, type, help);
        for (std::size_t i = 0; i < s.tunnels.size(); ++i) {
            out += fmt::format("{}{{tunnel=\"{}\"}} {}\n", name, labels[i], value(s.tunnels[i].second));
        }
    };
    perTunnel("ferrimond_connections_accepted_total", "counter", "Client connections accepted.",
              [](const TunnelTotals& t) { return t.accepted; });
    // The two counters are read at different moments while connections come and go. If 5 accepted
    // and 6 closed are seen, the gauge shows 0, where the unsigned subtraction would wrap to a
    // huge number.
    perTunnel("ferrimond_connections_live", "gauge", "Client connections accepted and not yet closed.",
              [](const TunnelTotals& t) { return t.accepted >= t.closed ? t.accepted - t.closed : 0; });

    family(out, "ferrimond_connections_ended_total", "counter", "Relayed connections ended, by how they ended.");
    for (std::size_t i = 0; i < s.tunnels.size(); ++i) {
        for (const End e : kAllEnds) {
            if (!shownWhenZero(e) && s.tunnels[i].second.ended[static_cast<std::size_t>(e)] == 0) continue;
            out += fmt::format("ferrimond_connections_ended_total{{tunnel=\"{}\",end=\"{}\"}} {}\n", labels[i],
                               EndName(e), s.tunnels[i].second.ended[static_cast<std::size_t>(e)]);
        }
    }
    family(out, "ferrimond_handshake_failures_total", "counter", "TLS handshakes that failed, by side and reason.");
    for (std::size_t i = 0; i < s.tunnels.size(); ++i) {
        // With 2 sides and 20 reasons, 3 of them hidden at zero, a tunnel has at least 34 samples
        // here. Zeros are written for the others so that their series exist before the first
        // failure.
        for (std::size_t side = 0; side < kSides; ++side) {
            for (std::size_t f = 0; f < kFailures; ++f) {
                if (!shownWhenZero(static_cast<Failure>(f)) && s.tunnels[i].second.handshakeFailures[side][f] == 0) {
                    continue;
                }
                out += fmt::format("ferrimond_handshake_failures_total{{tunnel=\"{}\",side=\"{}\",reason=\"{}\"}} {}\n",
                                   labels[i], SideName(static_cast<Side>(side)), FailureName(static_cast<Failure>(f)),
                                   s.tunnels[i].second.handshakeFailures[side][f]);
            }
        }
    }
    perTunnel("ferrimond_dial_failures_total", "counter", "Backend dials that failed.",
              [](const TunnelTotals& t) { return t.dialFailures; });
    family(out, "ferrimond_relayed_bytes_total", "counter", "Payload bytes relayed, by direction.");
    for (std::size_t i = 0; i < s.tunnels.size(); ++i) {
        out += fmt::format("ferrimond_relayed_bytes_total{{tunnel=\"{}\",direction=\"to_backend\"}} {}\n", labels[i],
                           s.tunnels[i].second.bytes[kToBackend]);
        out += fmt::format("ferrimond_relayed_bytes_total{{tunnel=\"{}\",direction=\"to_client\"}} {}\n", labels[i],
                           s.tunnels[i].second.bytes[kToClient]);
    }
    perTunnel("ferrimond_accept_errors_total", "counter", "Failed accepts on the listener.",
              [](const TunnelTotals& t) { return t.acceptErrors; });
    // Without certificates the whole family is left out, heading included; the servers below are
    // handled the same way.
    if (!s.certificates.empty()) {
        family(out, "ferrimond_certificate_expiry_timestamp_seconds", "gauge",
               "End of the validity period of each loaded certificate (the earliest of a CA file), in seconds "
               "since the epoch.");
        for (const auto& c : s.certificates) {
            out += fmt::format(
                "ferrimond_certificate_expiry_timestamp_seconds{{tunnel=\"{}\",side=\"{}\",file=\"{}\"}} {}\n",
                labelValue(c.tunnel), labelValue(c.side), labelValue(c.file), c.notAfter);
        }
    }
    if (!s.servers.empty()) {
        auto perServer = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
            family(out, name, type, help);
            for (const ServerSeries& v : s.servers) {
                out += fmt::format("{}{{tunnel=\"{}\",server=\"{}\"}} {}\n", name, labelValue(v.tunnel),
                                   labelValue(v.server), value(v));
            }
        };
        perServer("ferrimond_server_up", "gauge", "Whether the backend server is taken for up (1) or down (0).",
                  [](const ServerSeries& v) { return v.up ? 1 : 0; });
        perServer("ferrimond_server_connections_live", "gauge", "Relayed connections through the backend server.",
                  [](const ServerSeries& v) { return v.live; });
        perServer("ferrimond_server_dial_failures_total", "counter", "Dials to the backend server that failed.",
                  [](const ServerSeries& v) { return v.dialFailures; });
    }

    const ProcessFigures& p = s.process;
    family(out, "ferrimond_log_lines_dropped_total", "counter",
           "Connection log lines dropped because standard output was not read fast enough.");
    out += fmt::format("ferrimond_log_lines_dropped_total {}\n", p.logDropped);
    family(out, "process_open_fds", "gauge", "Open file descriptors.");
    out += fmt::format("process_open_fds {}\n", p.openFds);
    family(out, "process_max_fds", "gauge", "Limit on open file descriptors.");
    out += fmt::format("process_max_fds {}\n", p.maxFds);
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory in bytes.");
    out += fmt::format("process_resident_memory_bytes {}\n", p.residentBytes);
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since the epoch, in seconds.");
    out += fmt::format("process_start_time_seconds {:.3f}\n", p.startTime);
    family(out, "ferrimond_build_info", "gauge", "The build number of the running executable.");
    // The build number travels in the label, and the value is a constant 1.
    out += fmt::format("ferrimond_build_info{{build=\"{}\"}} 1\n", p.build);
    return out;
}

// Reads each figure on its own, so one that cannot be read keeps its default and does not spoil
// the others.
ProcessFigures ReadProcessFigures() {
    ProcessFigures p;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            // Skips "." and ".."; the other entries are one per open descriptor.
            if (e->d_name[0] != '.') ++p.openFds;
        }
        ::closedir(d);
        if (p.openFds > 0) --p.openFds;  // the directory's own descriptor
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) p.maxFds = lim.rlim_cur;
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    // The first two fields of statm are the total and the resident size, counted in pages: 2560
    // resident pages of 4096 bytes make 10485760 bytes.
    if (statm >> size >> resident) p.residentBytes = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return p;
}

// Tries the addresses the host resolves to in turn and keeps the first that can be bound and
// listened on. On failure fd_ stays negative and the error reported is that of the last attempt.
std::optional<Error> MetricsServer::listen(const MetricsEndpoint& ep) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(ep.port);
    // An IPv6 host is put in brackets to keep its colons apart from the port, as in "listen
    // [::1]:9100: ".
    const std::string where =
        "listen " + (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + port + ": ";
    if (const int rc = ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return Error{where + "lookup " + ep.host + ": " + ::gai_strerror(rc)};
    }
    int err = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, because acceptAll calls accept until nothing is left; a blocking socket
        // would hold up the whole thread there.
        const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Lets a restarted process bind the port while connections of its predecessor are still in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            fd_ = fd;
            break;
        }
        // Saved before the close, which may change errno.
        err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) return Error{where + ErrnoText(err), err};
    return std::nullopt;
}

// Does nothing unless listen() has succeeded. The thread is detached and owns the object from here
// on: once run() returns, it closes every descriptor and deletes the server.
void MetricsServer::start() {
    if (fd_ < 0) return;
    // If this fails, wake_ is negative; poll skips such an entry, so serving still works but the
    // server cannot be stopped.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    started_ = true;
    std::thread([this] {
        run();
        for (const Client& c : clients_) ::close(c.fd);
        ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
        delete this;
    }).detach();
}

// For a running server this only asks for the stop and returns at once, so the old endpoint may
// stay open a moment longer. A server that was never started has no thread and is deleted right
// here.
void MetricsServer::stopAndDelete() {
    if (started_ && wake_ < 0) return;  // no way to wake it: it goes on serving
    if (!started_) {
        if (fd_ >= 0) ::close(fd_);
        delete this;
        return;
    }
    // An eventfd takes an 8-byte integer, and any value above zero makes it readable. Once the
    // write succeeds the thread may delete the object, so no member may be used after it.
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

namespace {

using Clock = std::chrono::steady_clock;

int millisUntil(Clock::time_point t, Clock::time_point now) {
    if (t <= now) return 0;
    // Rounded up, so that a wake-up never comes before the time it waits for.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    // Capped at a minute to fit the int that poll takes. Waking at the cap does no harm: run()
    // works out the remaining time again. A wait of 1.2 ms gives 2.
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

// Each round drops late clients, builds the poll set, waits, serves the clients that are ready and
// then accepts new ones. It returns only when wake_ is signalled.
void MetricsServer::run() {
    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        // A client past its deadline is dropped, whatever it was doing.
        std::erase_if(clients_, [&](const Client& c) {
            if (c.deadline > now) return false;
            ::close(c.fd);
            return true;
        });

        fds.clear();
        fds.push_back({wake_, POLLIN, 0});
        // Stays at -1, which means no limit, when there is neither a client nor an accept pause to
        // wait for.
        int timeout = -1;
        // With all places taken the listening socket is left out of the set, and new connections
        // wait in the kernel's backlog until a client leaves.
        const bool listening = clients_.size() < kMaxClients;
        if (listening) {
            if (acceptPause_ > now) {
                timeout = millisUntil(acceptPause_, now);
            } else {
                fds.push_back({fd_, POLLIN, 0});
            }
        }
        // The index of the first client's entry: 2 when the listening socket is polled, otherwise
        // 1. The test before acceptAll uses it to tell whether fds[1] is the listening socket.
        const std::size_t first = fds.size();
        for (const Client& c : clients_) {
            fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
            const int left = millisUntil(c.deadline, now);
            // Keeps the shortest wait, so poll returns in time for the nearest deadline.
            if (timeout < 0 || left < timeout) timeout = left;
        }
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            // The short sleep keeps a lasting poll error from turning the loop into a busy one.
            if (errno != EINTR) ::usleep(100 * 1000);
            continue;
        }
        if (fds[0].revents != 0) return;
        // Taken again because poll may have waited long; the deadlines of clients accepted below
        // count from this time.
        now = Clock::now();
        // Clients first: accepting adds to clients_, whose order matches fds from `first` on.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            Client& c = clients_[i];
            // Any event leads to the read or write, a hang-up or error included; the failing call
            // then returns false and the client is dropped.
            const bool more = fds[first + i].revents == 0 || (c.answering ? writeTo(c) : readFrom(c));
            if (!more) {
                ::close(c.fd);
                continue;
            }
            // Closes the gaps in place: if the second of three clients is done, the third moves
            // from index 2 to 1 and the list shrinks to 2. The check avoids moving an element onto
            // itself.
            if (kept != i) clients_[kept] = std::move(c);
            ++kept;
        }
        clients_.resize(kept);
        if (first == 2 && fds[1].revents != 0) acceptAll(now);
    }
}

// Takes what the backlog holds until it is empty or the places are full; the listening socket is
// polled again next round, so nothing is lost by stopping early.
void MetricsServer::acceptAll(Clock::time_point now) {
    while (clients_.size() < kMaxClients) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Either an interrupted call or one connection that was gone before it was accepted;
            // the next in the queue may be fine.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors, most likely: wait a while instead of spinning.
            if (errno != EAGAIN && errno != EWOULDBLOCK) acceptPause_ = now + std::chrono::milliseconds(100);
            return;
        }
        Client c;
        c.fd = fd;
        // Set once and not extended by progress, so a client has this much time for its request
        // and the answer together.
        c.deadline = now + deadline_;
        clients_.push_back(std::move(c));
    }
}

// Returns whether the client stays. It reads until the head is complete or bad, or the socket has
// nothing more for now; in that last case the bytes wait in c.data for the next event.
bool MetricsServer::readFrom(Client& c) {
    HttpRequest req;
    char buf[2048];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // An end of stream before the blank line counts as leaving: the connection is closed
        // without an answer.
        if (n <= 0) return false;
        c.data.append(buf, static_cast<std::size_t>(n));
        // Parses from the start each time, which stays cheap because an incomplete head is always
        // shorter than kMaxRequestHead.
        req = ParseHttpRequest(c.data);
        if (req.state != HttpRequest::State::Incomplete) break;
    }
    // The page is built on this thread, so the other clients wait while it is made.
    c.out = Respond(req, page_, health_);
    c.data = std::string();
    // From now on run() waits for room to write and no longer reads; one connection serves one
    // request.
    c.answering = true;
    // Tried at once, since a new connection usually has room in its send buffer and a short answer
    // then needs no further round.
    return writeTo(c);
}

// True means the rest must wait for room in the socket. False covers both a finished answer and an
// error, as run() closes the client either way.
bool MetricsServer::writeTo(Client& c) {
    while (c.sent < c.out.size()) {
        // c.sent carries the position from call to call. MSG_NOSIGNAL turns a write to a closed
        // connection into an error; otherwise SIGPIPE could end the whole process.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c.fd, SHUT_WR);
    return false;
}

}  // namespace ferri::observe
