// The metrics endpoint: GET /metrics over plain HTTP in the Prometheus text exposition format,
// served by a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observe/counters.hpp"
#include "sys/error.hpp"

namespace ferri::observe {

// "host:port" or "[v6 address]:port"; an empty host means the loopback address 127.0.0.1.
struct MetricsEndpoint {
    std::string host;
    uint16_t port = 0;
};
Result<MetricsEndpoint> ParseMetricsEndpoint(std::string_view text);

// A request head as far as it has arrived. Bodies are refused (a scrape has none), so the head
// is the whole request.
struct HttpRequest {
    enum class State { Incomplete, Complete, Bad };
    State state = State::Incomplete;
    int status = 0;  // the error status to answer with when Bad (400, 414, 431, 505)
    std::string method;
    std::string path;  // the target without its query
};
inline constexpr std::size_t kMaxRequestHead = 8192;
HttpRequest ParseHttpRequest(std::string_view data);

// What the health paths ask: /healthz whether the process runs its loops, /readyz whether it takes
// clients on every listener it should.
enum class Probe { Live, Ready };
using HealthCheck = std::function<bool(Probe)>;

// The whole response (status line, headers, body) to a parsed request; `body` makes the page,
// `health` answers /healthz and /readyz (without it, both are 200).
std::string Respond(const HttpRequest& req, const std::function<std::string()>& body, const HealthCheck& health = {});

// What a scrape shows.
struct ProcessFigures {
    uint64_t openFds = 0;
    uint64_t maxFds = 0;
    uint64_t residentBytes = 0;
    double startTime = 0;  // seconds since the epoch
    int build = 0;
    uint64_t logDropped = 0;
};
// The end of a loaded certificate's validity: the one of a certificate entry, the earliest of a CA
// file's certificates.
struct CertificateExpiry {
    std::string tunnel;    // the tunnel label
    std::string side;      // "listen" or "connect"
    std::string file;      // as credential loading resolved it
    int64_t notAfter = 0;  // seconds since the epoch
    bool operator==(const CertificateExpiry&) const = default;
};
// One backend server of a tunnel with several (or balancing keys).
struct ServerSeries {
    std::string tunnel;  // the tunnel's label
    std::string server;  // "host:port"
    bool up = true;
    int64_t live = 0;
    uint64_t dialFailures = 0;
};
struct Scrape {
    // Tunnels that share a label are added up under it.
    std::vector<std::pair<std::string, TunnelTotals>> tunnels;
    std::vector<ServerSeries> servers;  // none: the per-server families are left out
    ProcessFigures process;
    std::vector<CertificateExpiry> certificates;  // the family is left out without any
};
std::string RenderMetrics(const Scrape& s);
// The process's own figures from /proc and getrlimit.
ProcessFigures ReadProcessFigures();

// Listens on the endpoint (resolving a host name, which blocks: call before the loops run) and
// serves requests on a thread of its own: up to kMaxClients at once (more wait in the listen
// backlog), each closed when its whole request and response have not been done by its deadline,
// so a client that sends or reads slowly holds neither the others nor a slot for long.
class MetricsServer {
  public:
    static constexpr std::size_t kMaxClients = 16;
    static constexpr std::chrono::milliseconds kDeadline{5000};

    explicit MetricsServer(std::function<std::string()> page, std::chrono::milliseconds deadline = kDeadline,
                           HealthCheck health = {})
        : page_(std::move(page)), health_(std::move(health)), deadline_(deadline) {}
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;
    std::optional<Error> listen(const MetricsEndpoint& ep);
    // Serves on a thread of its own; the server must then live until that thread has ended.
    void start();
    // Any thread, once: the serving thread closes the endpoint and its clients, deletes the server
    // (made with new) and ends. A server that never started is deleted at once.
    void stopAndDelete();

  private:
    struct Client {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
        std::string data;  // the request as far as it has arrived
        std::string out;   // the response, once the request is complete
        std::size_t sent = 0;
        bool answering = false;
    };

    void run();
    void acceptAll(std::chrono::steady_clock::time_point now);
    // Both false once the client is done with (answered, gone or failed).
    bool readFrom(Client& c);
    bool writeTo(Client& c);

    std::function<std::string()> page_;
    HealthCheck health_;
    std::chrono::milliseconds deadline_;
    int fd_ = -1;
    int wake_ = -1;  // eventfd: written by stopAndDelete
    bool started_ = false;
    std::vector<Client> clients_;
    // After a failed accept (out of descriptors, most likely), when to try again.
    std::chrono::steady_clock::time_point acceptPause_{};
};

}  // namespace ferri::observe
