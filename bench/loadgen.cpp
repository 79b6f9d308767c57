// Load generator and backends for the relay benchmarks: bulk streams, connection rate,
// request/response latency and idle connections, all over loopback.
//
// Built with -DLOADGEN_TLS (and -lssl -lcrypto) it also speaks TLS: a handshake generator, a TLS
// echo backend, and TLS variants of the bulk, request/response and idle clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if LOADGEN_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <unordered_map>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole process with status 1, whichever thread calls it. A blocking client that cannot
// dial, send or get its answer back stops the run here before its figure is printed, so a figure
// on stdout comes from a run without such a failure.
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

// Returns a connected blocking socket that the caller closes. Blocking matters to the callers:
// their send and recv loops have no handling for EAGAIN. TCP_NODELAY stops a small request from
// being held back for the acknowledgement of an earlier one, which would show up as latency.
int dial(const sockaddr_in& a) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Binds loopback only. SO_REUSEADDR has to come before bind: without it a restarted backend could
// be refused its port while old connections still sit in TIME_WAIT.
int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    auto a = addr("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    return fd;
}

// A backend's listening socket: "PORT" on 127.0.0.1, or "unix:PATH" (a stale file is replaced).
int listenOn(const char* where) {
    // The prefix picks the kind of socket: "9000" goes to the overload taking a port number, while
    // "unix:/tmp/b.sock" goes on with the text after its fifth character.
    if (std::strncmp(where, "unix:", 5) != 0) return listenOn(std::atoi(where));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The >= leaves room for the terminating NUL, so the strcpy below stays within sun_path. A
    // path that exactly fills the array is refused as well.
    if (std::strlen(where + 5) >= sizeof(a.sun_path)) die("unix path");
    std::strcpy(a.sun_path, where + 5);
    ::unlink(a.sun_path);
    // The unlink above has to come before the bind below, since binding to a path that already
    // exists fails with EADDRINUSE even when no process listens there any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    return fd;
}

// Asks the kernel for the socket's own address family, so echo() needs no record of how each
// listener was opened. When getsockname fails the answer is false, and the listener counts as TCP.
bool isUnix(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_UNIX;
}

// TCP keeps no message boundaries, so one recv may bring only part of an answer; the loop goes on
// until n bytes are in. An end of stream or an error before that gives false, with p partly
// filled. For n = 0 it returns true without reading.
bool readExactly(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads and drops everything; closes at the end of stream. One accepting thread per listener.
void sink(const std::vector<int>& listeners) {
    // Listeners 1 and up each get a detached thread that calls sink() again with a list of one,
    // where this loop has nothing left to start. The calling thread then serves listener 0 itself,
    // so the list must not be empty, and the call never returns.
    for (std::size_t i = 1; i < listeners.size(); ++i) std::thread([l = listeners[i]] { sink({l}); }).detach();
    const int l = listeners[0];
    for (;;) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // One thread per connection, with its own 256 KiB buffer. Its close is what the bulk
        // clients wait for: they half-close, then read until the end of stream that this close
        // sends back.
        std::thread([c] {
            std::vector<char> buf(1 << 18);
            while (::recv(c, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(c);
        }).detach();
    }
}

// Echoes small messages for any number of connections on one thread, whichever listener they came
// to (several listeners: one backend process standing for several servers, at the same cost).
void echo(const std::vector<int>& listeners) {
    // One level-triggered epoll set holds listeners and connections alike. Level-triggered means
    // that one accept or one recv per event is enough: whatever is left is reported again by the
    // next wait.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int l : listeners) {
        // Listeners are told from connections by a bit above the descriptor's, Unix ones by the next.
        epoll_event ev{EPOLLIN, {.u64 = (isUnix(l) ? 3ull : 1ull) << 32 | static_cast<uint32_t>(l)}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    }
    std::vector<epoll_event> evs(1024);
    char buf[65536];
    for (;;) {
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        for (int i = 0; i < n; ++i) {
            // The low 32 bits are the descriptor and the rest is the mark set above. For
            // descriptor 5 a TCP listener carries 0x100000005, a Unix listener 0x300000005 and a
            // connection plain 0x5, so a nonzero upper half means accept.
            int fd = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
            if (evs[i].data.u64 >> 32) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int one = 1;
                // Shifting by 33 drops the listener bit and leaves the Unix one: 1 << 32 becomes 0
                // for TCP, 3 << 32 becomes 1 for Unix. TCP_NODELAY is a TCP option, so it is set
                // only in the first case.
                if (evs[i].data.u64 >> 33 == 0) ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                // A connection is registered without any mark, so its later events take the recv
                // path below.
                epoll_event cev{EPOLLIN, {.u64 = static_cast<uint32_t>(c)}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            // MSG_DONTWAIT covers this one call. The accepted socket itself is blocking, and the
            // send below relies on that: it waits for buffer room instead of returning EAGAIN.
            // While it waits, the other connections wait too, which is why messages should be
            // small.
            ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            // EAGAIN is no failure and leaves the connection open for the next event. Closing the
            // descriptor also takes it out of the epoll set, so no EPOLL_CTL_DEL is needed.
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
    // Each thread counts in its own variable and adds to this total once at the end, so the
    // sending loops do not contend for one atomic.
    std::atomic<uint64_t> total{0};
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int s = 0; s < streams; ++s) {
        ts.emplace_back([&] {
            int fd = dial(a);
            std::vector<char> buf(1 << 17, 'x');
            uint64_t sent = 0;
            // The deadline is measured from the common start and not from the moment this stream
            // connected, so the threads stop together and the time spent dialling counts in the
            // rate.
            auto end = start + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
                if (n <= 0) die("send");
                // A blocking send can still take fewer bytes than offered, so the returned count
                // is added and not the buffer's size. Every byte is 'x', so the next send can
                // start at the front of the buffer again.
                sent += static_cast<uint64_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            // The half-close above tells the far end that no more data comes. Reading until its
            // end of stream keeps the clock running until data still in buffers has been drained;
            // without this wait the rate would include bytes only queued locally.
            char c;
            while (::recv(fd, &c, 1, 0) > 0) {
            }
            ::close(fd);
            total += sent;
        });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // MiB per second over all streams: 2147483648 bytes in 2 seconds are 1024.0.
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
            // The deadline is checked only between connections, so the last one of each thread may
            // finish after it. The rate stays right because secs is taken after the join and
            // includes that overrun.
            while (Clock::now() < end) {
                int fd = dial(a);
                char c = 'p';
                // Waiting for the echoed byte shows that the path to the backend works in both
                // directions, where a connect alone may succeed from the listen backlog before
                // anyone accepts.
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
    // One latency list per connection, all created before the threads start. Each thread appends
    // to its own list and the outer vector is never resized, so no lock is needed until the join.
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
            // The dial happens inside the measured time, so it lowers the rate a little, but it is
            // in no latency sample: t0 is taken afresh for each request.
            int fd = dial(a);
            char msg[64];
            std::memset(msg, 'r', sizeof(msg));
            auto& mine = lat[static_cast<size_t>(i)];
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                // One request is in flight per connection: the next goes out only after all 64
                // bytes are back. A failed send returns -1, which compares unequal to the unsigned
                // size and so also ends the run.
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
    // Picks a sample by its truncated rank, without interpolation. With 4 sorted samples, p = 0.50
    // gives 1.5 and so index 1, and p = 0.99 gives 2.97 and so index 2. The test for empty also
    // keeps size() - 1 from wrapping around.
    auto pct = [&](double p) { return all.empty() ? 0u : all[static_cast<size_t>(p * (all.size() - 1))]; };
    std::printf("%.0f %u %u\n", static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99));
}

// Opens n connections, checks each once, reports "ready" and holds them until stdin closes.
void idle(const sockaddr_in& a, int n) {
    std::vector<int> fds;
    // All n connections are opened before the first is checked, so n must fit within the process's
    // descriptor limit; the dial that exceeds it ends the run.
    for (int i = 0; i < n; ++i) fds.push_back(dial(a));
    char c = 'i';
    for (int fd : fds) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || !readExactly(fd, &c, 1)) die("idle ping");
    }
    std::printf("ready\n");
    // stdout is fully buffered when it is a pipe, so without the flush a script waiting for
    // "ready" would wait until this process exits.
    std::fflush(stdout);
    char buf[16];
    // Input is read and dropped, so typing a line does not end the wait; only end of file or an
    // error on stdin does.
    while (::read(0, buf, sizeof(buf)) > 0) {
    }
    for (int fd : fds) ::close(fd);
}

#if LOADGEN_TLS

// --- TLS ---------------------------------------------------------------------------------------

// A client context that costs the client as little as possible: no certificate verification, no
// session cache and no tickets, so every connection is a full handshake; the default groups.
SSL_CTX* clientContext() {
    // The caller owns the result. Threads may share one context once it is set up, as streamTls()
    // does, since each connection gets its own SSL from it.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) die("SSL_CTX_new");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // TLS 1.2 session tickets are refused by this option. In both versions no code here saves a
    // session or offers one to a new connection, so nothing is resumed.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // A client certificate, presented only to servers that ask for one.
    const char* cert = std::getenv("LOADGEN_CERT");
    const char* key = std::getenv("LOADGEN_KEY");
    // Both variables have to be set; with only one of them no certificate is loaded. The chain is
    // loaded first, so loading the key also checks that it belongs to the certificate.
    if (cert != nullptr && key != nullptr &&
        (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)) {
        die("LOADGEN_CERT/LOADGEN_KEY");
    }
    return ctx;
}

// The server name a client sends (LOADGEN_SNI), for endpoints that route by it; none without.
void nameServer(SSL* ssl) {
    // The environment is read once, at the first call. Initialising a local static is thread-safe,
    // so the handshake threads may arrive here together. The name travels in the ClientHello, so
    // callers set it before the handshake starts.
    static const char* name = std::getenv("LOADGEN_SNI");
    if (name != nullptr) SSL_set_tlsext_host_name(ssl, name);
}

// Keeps the descriptor's other status flags by reading them first. echoTls() needs this on its
// listener, where an accept on an empty queue has to return instead of blocking.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a reset after a best-effort close_notify, so no port waits in TIME_WAIT.
void abortTls(SSL* ssl, int fd) {
    // SSL_shutdown must come before SSL_free, as it writes through the object. SSL_set_fd leaves
    // the descriptor with the caller, so freeing the SSL does not close it and the close below is
    // still needed.
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::close(fd);
    // OpenSSL's error queue belongs to the thread, not to the connection. An entry left here could
    // make SSL_get_error report a failure for the next connection on the same thread when it only
    // has to wait.
    ERR_clear_error();
}

// A blocking TLS client connection, its handshake done.
SSL* dialTls(SSL_CTX* ctx, const sockaddr_in& a, int& fd) {
    // fd is an output: the caller gets both the descriptor and the SSL and has to release both,
    // for example with abortTls().
    fd = dial(a);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    nameServer(ssl);
    if (SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        die("SSL_connect");
    }
    return ssl;
}

// The TLS counterpart of readExactly(), for blocking sockets: SSL_read hands over data from one
// record at a time, so an answer may take several calls. Any result of 0 or less gives false,
// whether the peer closed or failed.
bool readExactlyTls(SSL* ssl, char* p, size_t n) {
    while (n > 0) {
        int r = SSL_read(ssl, p, static_cast<int>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Full handshakes per second: per thread, `conns` non-blocking connections on one epoll set, each
// connecting, completing a handshake, sending one byte, reading the echo and closing, over and over.
// Prints the rate, the number of handshakes and the CPU-seconds the generator itself used.
void handshakes(const sockaddr_in& a, int threads, int conns, double seconds) {
    std::atomic<uint64_t> done{0}, failed{0};
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&] {
            // Context, epoll set, connection slots and counters all belong to this thread, so the
            // loop below runs without locks and shares only the two atomics, which it updates once
            // at the end.
            SSL_CTX* ctx = clientContext();
            int ep = ::epoll_create1(EPOLL_CLOEXEC);
            enum class Step { handshake, ping, pong };
            struct Conn {
                int fd = -1;
                SSL* ssl = nullptr;
                Step step = Step::handshake;
            };
            // Slots keep their index for the whole run, and that index is what epoll hands back. A
            // finished connection is replaced in the same slot, so about conns connections stay
            // busy until the deadline.
            std::vector<Conn> cs(static_cast<size_t>(conns));
            uint64_t ok = 0, bad = 0;
            auto open = [&](uint32_t i) {
                Conn& c = cs[i];
                c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (c.fd < 0) die("socket");
                int one = 1;
                ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                // EINPROGRESS is the normal result of a non-blocking connect. The first writable
                // event reports that it has finished, and that event starts the handshake.
                if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
                    die("connect");
                }
                c.ssl = SSL_new(ctx);
                SSL_set_fd(c.ssl, c.fd);
                nameServer(c.ssl);
                SSL_set_connect_state(c.ssl);
                c.step = Step::handshake;
                // Both directions are registered once and never changed. With EPOLLET a socket
                // that stays writable is not reported over and over, so a handshake switching
                // between reading and writing needs no epoll_ctl call.
                epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET, {.u32 = i}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            };
            auto close = [&](uint32_t i) {
                abortTls(cs[i].ssl, cs[i].fd);
                // Resetting the slot leaves ssl null, which marks it as free for the event loop
                // and for the cleanup after the deadline.
                cs[i] = Conn{};
            };
            // Runs one connection until it has to wait; edge-triggered, so it stops only there.
            auto drive = [&](uint32_t i) {
                // Goes on through the steps without returning to epoll as long as calls succeed.
                // Stopping earlier could hang the connection: data that has already arrived causes
                // no new edge.
                for (;;) {
                    Conn& c = cs[i];
                    int r;
                    char byte = 'h';
                    switch (c.step) {
                        case Step::handshake:
                            r = SSL_do_handshake(c.ssl);
                            break;
                        case Step::ping:
                            r = SSL_write(c.ssl, &byte, 1);
                            break;
                        case Step::pong:
                            r = SSL_read(c.ssl, &byte, 1);
                            break;
                    }
                    if (r > 0) {
                        // A connection counts only when its echo is back. One still in progress at
                        // the deadline is closed and enters neither ok nor bad.
                        if (c.step == Step::pong) {
                            ++ok;
                            close(i);
                            if (Clock::now() < end) open(i);
                            return;
                        }
                        c.step = c.step == Step::handshake ? Step::ping : Step::pong;
                        continue;
                    }
                    // Has to directly follow the failed call, because it looks at the thread's
                    // error queue and at errno. Wanting to read or write only means waiting for
                    // the next edge; anything else is a failure, after which the slot is opened
                    // again.
                    int e = SSL_get_error(c.ssl, r);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
                    ++bad;
                    close(i);
                    if (Clock::now() < end) open(i);
                    return;
                }
            };
            for (uint32_t i = 0; i < cs.size(); ++i) open(i);
            std::vector<epoll_event> evs(cs.size());
            while (Clock::now() < end) {
                // The wait of at most 10 ms makes the loop look at the deadline even when no
                // connection reports anything.
                int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 10);
                for (int k = 0; k < n; ++k) {
                    uint32_t i = evs[k].data.u32;
                    // After the deadline drive() leaves a slot closed instead of reopening it, so
                    // a slot may be empty while the rest of the batch is still being worked
                    // through.
                    if (cs[i].ssl != nullptr) drive(i);
                }
            }
            for (uint32_t i = 0; i < cs.size(); ++i) {
                if (cs[i].ssl != nullptr) close(i);
            }
            ::close(ep);
            SSL_CTX_free(ctx);
            done += ok;
            failed += bad;
        });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Failures go to stderr, so stdout keeps its single line of three figures for a script to
    // parse.
    if (failed > 0)
        std::fprintf(stderr, "loadgen: %llu failed handshakes\n", static_cast<unsigned long long>(failed.load()));
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Seconds plus microseconds: tv_sec 3 and tv_usec 250000 give 3.25. RUSAGE_SELF covers all
    // threads of the process, including those already joined, so the sum can exceed the elapsed
    // time.
    auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    std::printf("%.0f %llu %.2f\n", static_cast<double>(done) / secs, static_cast<unsigned long long>(done.load()),
                cpu(ru.ru_utime) + cpu(ru.ru_stime));
}

// A TLS echo server for any number of connections on one thread.
void echoTls(int port, const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        die("certificate");
    }
    // With partial writes SSL_write may return after one record, so drive() removes just the bytes
    // reported as written. The moving-buffer mode lets a write be retried from another address.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    int l = listenOn(port);
    setNonBlocking(l);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{EPOLLIN, {.fd = l}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &lev);
    struct Peer {
        SSL* ssl;
        std::string out;
    };
    std::unordered_map<int, Peer> peers;
    std::vector<epoll_event> evs(1024);
    char buf[16384];
    auto drive = [&](int fd) {
        Peer& p = peers[fd];
        for (;;) {
            int r;
            // Pending output goes first and nothing is read until it is gone. One read adds at
            // most 16384 bytes, so a client that sends without reading its echo cannot make out
            // grow beyond that.
            if (!p.out.empty()) {
                r = SSL_write(p.ssl, p.out.data(), static_cast<int>(p.out.size()));
                if (r > 0) {
                    p.out.erase(0, static_cast<size_t>(r));
                    continue;
                }
            } else {
                r = SSL_read(p.ssl, buf, sizeof(buf));
                if (r > 0) {
                    p.out.append(buf, static_cast<size_t>(r));
                    continue;
                }
            }
            int e = SSL_get_error(p.ssl, r);
            // Edge-triggered as in handshakes(): returning is right only once OpenSSL has to wait
            // for the socket. Output that could not be sent stays in out for the next event.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            abortTls(p.ssl, fd);
            // The erase destroys the Peer that p refers to, so p must not be used after it;
            // abortTls() takes the SSL from it beforehand.
            peers.erase(fd);
            return;
        }
    };
    for (;;) {
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd != l) {
                // The lookup guards against a descriptor without an entry, for which peers[fd] in
                // drive() would create one holding a null SSL.
                if (peers.contains(fd)) drive(fd);
                continue;
            }
            // Accepts until the non-blocking listener has no more to give. The listener is
            // level-triggered, so a connection arriving after that is reported by the next wait.
            for (;;) {
                int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) break;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, c);
                SSL_set_accept_state(ssl);
                // The entry has to be there before drive(c) runs, since drive() finds the SSL
                // through it. That first call starts the handshake without waiting for an event.
                peers[c] = Peer{ssl, {}};
                epoll_event cev{EPOLLIN | EPOLLOUT | EPOLLET, {.fd = c}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                drive(c);
            }
        }
    }
}

// TLS bulk streams into the sink; the rate counts until the sink's end of stream came back.
void streamTls(const sockaddr_in& a, int streams, double seconds) {
    SSL_CTX* ctx = clientContext();
    std::atomic<uint64_t> total{0};
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int s = 0; s < streams; ++s) {
        ts.emplace_back([&] {
            int fd;
            SSL* ssl = dialTls(ctx, a, fd);
            std::vector<char> buf(1 << 17, 'x');
            uint64_t sent = 0;
            auto end = start + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                // The client context does not allow partial writes, so on this blocking socket a
                // success means all 131072 bytes were taken. sent counts plaintext, without the
                // overhead of TLS records.
                int n = SSL_write(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) die("SSL_write");
                sent += static_cast<uint64_t>(n);
            }
            // close_notify ends the TLS stream and has to go out before the half-close, after
            // which nothing more can be sent. The wait then uses plain recv: bytes still arriving
            // are dropped undecrypted, as only the end of stream matters.
            SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
            }
            SSL_free(ssl);
            ::close(fd);
            total += sent;
        });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(total) / secs / (1 << 20));
}

// Small requests and answers over TLS on many connections: rate and latency percentiles.
void rrTls(const sockaddr_in& a, int conns, double seconds) {
    SSL_CTX* ctx = clientContext();
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
    std::vector<std::pair<int, SSL*>> cs;
    // All handshakes are done one after another before start is taken, so unlike in rr() the cost
    // of connecting is not in the rate.
    for (int i = 0; i < conns; ++i) {
        int fd;
        SSL* ssl = dialTls(ctx, a, fd);
        cs.emplace_back(fd, ssl);
    }
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
            // Each thread uses the SSL of its own index alone; an SSL object must not be used by
            // two threads at once. cs is complete by now and is not resized while the threads run.
            SSL* ssl = cs[static_cast<size_t>(i)].second;
            char msg[64];
            std::memset(msg, 'r', sizeof(msg));
            auto& mine = lat[static_cast<size_t>(i)];
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (SSL_write(ssl, msg, sizeof(msg)) != sizeof(msg) || !readExactlyTls(ssl, msg, sizeof(msg))) {
                    die("request");
                }
                mine.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
            }
        });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Closing waits until the threads are joined and secs is taken, so teardown does not count in
    // the rate.
    for (auto [fd, ssl] : cs) abortTls(ssl, fd);
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0u : all[static_cast<size_t>(p * (all.size() - 1))]; };
    std::printf("%.0f %u %u\n", static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99));
}

// Opens n TLS connections, each checked with one byte there and back, reports "ready" and holds
// them until stdin closes.
void idleTls(const sockaddr_in& a, int n) {
    SSL_CTX* ctx = clientContext();
    std::vector<std::pair<int, SSL*>> cs;
    for (int i = 0; i < n; ++i) {
        int fd;
        SSL* ssl = dialTls(ctx, a, fd);
        char c = 'i';
        // Each connection is checked right after its handshake, before the next is opened, so the
        // first one that fails ends the run.
        if (SSL_write(ssl, &c, 1) != 1 || !readExactlyTls(ssl, &c, 1)) die("idle ping");
        cs.emplace_back(fd, ssl);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[16];
    while (::read(0, buf, sizeof(buf)) > 0) {
    }
    for (auto [fd, ssl] : cs) abortTls(ssl, fd);
}

#endif

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
#if LOADGEN_TLS
    // OpenSSL writes with plain send(2): a peer's reset must come back as an error.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // All listeners are bound before any is served, so a port already in use ends the run before
    // traffic starts. Neither sink() nor echo() returns, so control does not reach the client
    // modes from here.
    if ((mode == "sink" || mode == "echo") && argc >= 3) {
        std::vector<int> listeners;
        for (int i = 2; i < argc; ++i) listeners.push_back(listenOn(argv[i]));
        mode == "sink" ? sink(listeners) : echo(listeners);
    }
#if LOADGEN_TLS
    if (mode == "echo-tls" && argc == 5) echoTls(std::atoi(argv[2]), argv[3], argv[4]);
#endif
    if (argc >= 4) {
        auto a = addr(argv[2], std::atoi(argv[3]));
        // Each client mode wants its exact number of arguments; a wrong count falls through to the
        // usage text and status 2. The comma runs the mode and then returns 0.
        if (mode == "stream" && argc == 6) return stream(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "connrate" && argc == 6) return connrate(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "rr" && argc == 6) return rr(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "idle" && argc == 5) return idle(a, std::atoi(argv[4])), 0;
#if LOADGEN_TLS
        if (mode == "handshakes" && argc == 7) {
            return handshakes(a, std::atoi(argv[4]), std::atoi(argv[5]), std::atof(argv[6])), 0;
        }
        if (mode == "stream-tls" && argc == 6) return streamTls(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "rr-tls" && argc == 6) return rrTls(a, std::atoi(argv[4]), std::atof(argv[5])), 0;
        if (mode == "idle-tls" && argc == 5) return idleTls(a, std::atoi(argv[4])), 0;
#endif
    }
    std::fprintf(
        stderr,
        "usage: loadgen sink WHERE... | echo WHERE... (WHERE: PORT or unix:PATH) | stream HOST PORT STREAMS SECONDS |\n"
        "       connrate HOST PORT THREADS SECONDS | rr HOST PORT CONNS SECONDS | idle HOST PORT N\n"
#if LOADGEN_TLS
        "       echo-tls PORT CERT KEY | handshakes HOST PORT THREADS CONNS SECONDS |\n"
        "       stream-tls HOST PORT STREAMS SECONDS | rr-tls HOST PORT CONNS SECONDS | idle-tls HOST PORT N\n"
#endif
    );
    return 2;
}
