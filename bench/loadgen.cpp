// Load generator and backends for the relay benchmarks: bulk streams, connection rate,
// request/response latency and idle connections, all over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_in addr(const char* host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) die("address");
    return a;
}

int dial(const sockaddr_in& a) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    auto a = addr("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    return fd;
}

bool readExactly(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads and drops everything; closes at the end of stream.
void sink(int port) {
    int l = listenOn(port);
    for (;;) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
            std::vector<char> buf(1 << 18);
            while (::recv(c, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(c);
        }).detach();
    }
}

// Echoes small messages for any number of connections on one thread.
void echo(int port) {
    int l = listenOn(port);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = l}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    std::vector<epoll_event> evs(1024);
    char buf[65536];
    for (;;) {
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == l) {
                int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                epoll_event cev{EPOLLIN, {.fd = c}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                ::close(fd);
                continue;
            }
            if (r > 0) ::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
        }
    }
}

// Bulk streams into the sink; the rate counts until the sink's end of stream came back.
void stream(const sockaddr_in& a, int streams, double seconds) {
    std::atomic<uint64_t> total{0};
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int s = 0; s < streams; ++s) {
        ts.emplace_back([&] {
            int fd = dial(a);
            std::vector<char> buf(1 << 17, 'x');
            uint64_t sent = 0;
            auto end = start + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
                if (n <= 0) die("send");
                sent += static_cast<uint64_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            char c;
            while (::recv(fd, &c, 1, 0) > 0) {
            }
            ::close(fd);
            total += sent;
        });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(total) / secs / (1 << 20));
}

// New connections per second: connect, one byte there and back, close.
void connrate(const sockaddr_in& a, int threads, double seconds) {
    std::atomic<uint64_t> done{0};
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&] {
            while (Clock::now() < end) {
                int fd = dial(a);
                char c = 'p';
                if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || !readExactly(fd, &c, 1)) die("ping");
                // A reset instead of a FIN keeps the client's ports out of TIME_WAIT.
                linger lg{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                ::close(fd);
                ++done;
            }
        });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f\n", static_cast<double>(done) / secs);
}

// Small requests and answers on many connections: rate and latency percentiles.
void rr(const sockaddr_in& a, int conns, double seconds) {
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
            int fd = dial(a);
            char msg[64];
            std::memset(msg, 'r', sizeof(msg));
            auto& mine = lat[static_cast<size_t>(i)];
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (::send(fd, msg, sizeof(msg), MSG_NOSIGNAL) != sizeof(msg) || !readExactly(fd, msg, sizeof(msg))) {
                    die("request");
                }
                mine.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
            }
            ::close(fd);
        });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0u : all[static_cast<size_t>(p * (all.size() - 1))]; };
    std::printf("%.0f %u %u\n", static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99));
}

// Opens n connections, checks each once, reports "ready" and holds them until stdin closes.
void idle(const sockaddr_in& a, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(dial(a));
    char c = 'i';
    for (int fd : fds) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || !readExactly(fd, &c, 1)) die("idle ping");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[16];
    while (::read(0, buf, sizeof(buf)) > 0) {
    }
    for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sink" && argc == 3) sink(std::atoi(argv[2]));
    if (mode == "echo" && argc == 3) echo(std::atoi(argv[2]));
    if (argc >= 4) {
        auto a = addr(argv[2], std::atoi(argv[3]));
        if (mode == "stream" && argc == 6) return stream(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "connrate" && argc == 6) return connrate(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "rr" && argc == 6) return rr(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "idle" && argc == 5) return idle(a, std::atoi(argv[4])), 0;
    }
    std::fprintf(stderr,
                 "usage: loadgen sink PORT | echo PORT | stream HOST PORT STREAMS SECONDS |\n"
                 "       connrate HOST PORT THREADS SECONDS | rr HOST PORT CONNS SECONDS | idle HOST PORT N\n");
    return 2;
}
