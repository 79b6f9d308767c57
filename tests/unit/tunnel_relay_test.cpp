// The relay on real loopback sockets: bytes both ways, half-close, errors, idle cost, both paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tcp_pair.hpp"
#include "tunnel/plain_stream.hpp"
#include "tunnel/relay.hpp"

using namespace ferri;

namespace {

// A connected loopback TCP pair; both ends are blocking with a timeout.
std::pair<int, int> TimedPair() {
    auto [c, s] = TcpPair();
    timeval tv{20, 0};
    for (int fd : {c, s}) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return {c, s};
}

bool SendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until end of stream; a timeout or error leaves what was read and sets ok to false.
std::string ReadToEnd(int fd, bool* ok = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) break;
        if (n < 0) {
            if (ok) *ok = false;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (ok) *ok = true;
    return out;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Hides that a plain stream is plain, so the relay takes its buffered path (the TLS path).
class BufferedOnly final : public Stream {
  public:
    explicit BufferedOnly(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(std::span<char> buf) override {
        return inner_->readSome(buf);
    }
    asio::awaitable<std::error_code> writeAll(std::span<const char> buf) override { return inner_->writeAll(buf); }
    std::optional<std::pair<std::error_code, std::size_t>> tryReadSome(std::span<char> buf) override {
        return inner_->tryReadSome(buf);
    }
    std::size_t tryWrite(std::span<const char> buf, std::error_code& ec) override { return inner_->tryWrite(buf, ec); }
    asio::awaitable<std::error_code> shutdownWrite() override { return inner_->shutdownWrite(); }
    asio::awaitable<std::error_code> waitReadable() override { return inner_->waitReadable(); }
    bool idle() override { return inner_->idle(); }
    bool drained() override { return inner_->drained(); }
    void whenReadable(Wakeup wake) override { inner_->whenReadable(std::move(wake)); }
    void close() override { inner_->close(); }
    asio::ip::tcp::socket& socket() override { return inner_->socket(); }
    bool plain() const override { return false; }

  private:
    std::unique_ptr<Stream> inner_;
};

// One worker loop on its own thread, as in the daemon.
class RelayTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        thread_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override {
        guard_.reset();
        loop_.stop();
        thread_.join();
    }

    template <class F>
    auto OnLoop(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(loop_, [&task] { task(); });
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return fut.get();
    }

    // Starts a relay between a fresh client pair and backend pair; returns the test's ends.
    struct Ends {
        int client;
        int backend;
    };
    // smallBuffers: the relay's socket to the backend and the backend's own end get the smallest
    // buffers, so a write towards the backend stops part-way as soon as the backend stops reading.
    Ends Relay(bool smallBuffers = false) {
        auto [client, in] = TimedPair();
        auto [to, backend] = TimedPair();
        if (smallBuffers) {
            const int small = 4096;
            ::setsockopt(to, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            ::setsockopt(backend, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        }
        const bool buffered = GetParam();
        OnLoop([&, in = in, to = to] {
            asio::ip::tcp::socket sin(loop_), sto(loop_);
            sin.assign(asio::ip::tcp::v4(), in);
            sto.assign(asio::ip::tcp::v4(), to);
            std::unique_ptr<Stream> a = MakePlainStream(std::move(sin));
            std::unique_ptr<Stream> b = MakePlainStream(std::move(sto));
            if (buffered) a = std::make_unique<BufferedOnly>(std::move(a));
            pipeAndClose(std::move(a), std::move(b));
            return 0;
        });
        return {client, backend};
    }

    // Pipes and buffers held by the loop once it has caught up: a peer may see the last bytes a
    // moment before the loop resumes the task that wrote them, so this waits briefly for zero.
    std::size_t Held() {
        std::size_t held = 0;
        for (int i = 0; i < 200; ++i) {
            held = OnLoop([] { return PipesHeld() + BuffersHeld(); });
            if (held == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return held;
    }

    asio::io_context loop_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(loop_)};
    std::thread thread_;
};

// Waits (bounded) until the peer of fd has closed: a read sees the end of stream or a reset.
bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_P(RelayTest, LargeTransfersBothWaysAtOnceArriveUnchanged) {
    auto [client, backend] = Relay();
    const std::string up = RandomBytes(16 << 20, 1), down = RandomBytes(12 << 20, 2);
    std::string gotUp, gotDown;
    bool okUp = false, okDown = false;
    std::thread w1([&, c = client] {
        EXPECT_TRUE(SendAll(c, up));
        ::shutdown(c, SHUT_WR);
    });
    std::thread w2([&, b = backend] {
        EXPECT_TRUE(SendAll(b, down));
        ::shutdown(b, SHUT_WR);
    });
    std::thread r1([&, b = backend] { gotUp = ReadToEnd(b, &okUp); });
    std::thread r2([&, c = client] { gotDown = ReadToEnd(c, &okDown); });
    for (auto* t : {&w1, &w2, &r1, &r2}) t->join();
    EXPECT_TRUE(okUp);
    EXPECT_TRUE(okDown);
    EXPECT_TRUE(gotUp == up) << gotUp.size() << " of " << up.size() << " bytes up";
    EXPECT_TRUE(gotDown == down) << gotDown.size() << " of " << down.size() << " bytes down";
    EXPECT_EQ(Held(), 0u);
    ::close(client);
    ::close(backend);
}

// The direction first idles, so that the burst arrives at a waiting relay, and the backend reads
// only later: what the backend's end cannot take at once must wait, in order, and nothing is lost.
TEST_P(RelayTest, BurstIntoAFullDestinationAfterIdlingArrivesWhole) {
    auto [client, backend] = Relay(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string up = RandomBytes(64 << 10, 7);
    std::thread w([&, c = client] {
        EXPECT_TRUE(SendAll(c, up));
        ::shutdown(c, SHUT_WR);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool ok = false;
    const std::string got = ReadToEnd(backend, &ok);
    w.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == up) << got.size() << " of " << up.size() << " bytes";
    EXPECT_EQ(Held(), 0u);
    ::close(client);
    ::close(backend);
}

TEST_P(RelayTest, ClientThatHalfClosesGetsTheWholeAnswer) {
    auto [client, backend] = Relay();
    const std::string answer = RandomBytes(4 << 20, 3);
    ASSERT_TRUE(SendAll(client, "GET /\r\n"));
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    bool ok = false;
    EXPECT_EQ(ReadToEnd(backend, &ok), "GET /\r\n");  // the half-close reached the backend
    EXPECT_TRUE(ok);
    // The backend answers only after it saw the end of the request, then closes.
    ASSERT_TRUE(SendAll(backend, answer));
    ::close(backend);
    EXPECT_TRUE(ReadToEnd(client, &ok) == answer);
    EXPECT_TRUE(ok);
    ::close(client);
}

// A short read drains a socket, so the relay may wait after it without reading again; an end of
// stream that came with the bytes, or just after them, must still be seen. The loop is held while
// the bytes and the end arrive together, or while only the bytes do; or the end comes once the
// relay has passed the bytes on and waits again.
TEST_P(RelayTest, EndOfStreamRightAfterSmallMessagesIsPassedOn) {
    enum Gap { Together, EndAfterRelease, EndAfterPassedOn };
    for (int round = 0; round < 30; ++round) {
        const Gap gap = static_cast<Gap>(round % 3);
        auto [client, backend] = Relay();
        // A first message each way, so that the relay has read each side in small pieces before.
        for (auto [from, to] : {std::pair{client, backend}, std::pair{backend, client}}) {
            ASSERT_TRUE(SendAll(from, "hello"));
            std::string got(5, '\0');
            ASSERT_EQ(::recv(to, got.data(), got.size(), MSG_WAITALL), 5);
        }
        for (auto [from, to] : {std::pair{client, backend}, std::pair{backend, client}}) {
            const std::string message = "message " + std::to_string(round);
            std::promise<void> release;
            std::promise<void> held;
            if (gap != EndAfterPassedOn) {
                asio::post(loop_, [&] {
                    held.set_value();
                    release.get_future().wait();
                });
                held.get_future().wait();
            }
            ASSERT_TRUE(SendAll(from, message));
            if (gap == EndAfterPassedOn) {
                std::string got(message.size(), '\0');
                ASSERT_EQ(::recv(to, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
                ASSERT_EQ(got, message);
            }
            if (gap == Together) {
                ASSERT_EQ(::shutdown(from, SHUT_WR), 0);
                release.set_value();
            } else {
                if (gap == EndAfterRelease) release.set_value();
                ASSERT_EQ(::shutdown(from, SHUT_WR), 0);
            }
            pollfd p{to, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << "round " << round << ": the end of stream did not arrive";
            bool ok = false;
            EXPECT_EQ(ReadToEnd(to, &ok), gap == EndAfterPassedOn ? "" : message) << "round " << round;
            EXPECT_TRUE(ok);
        }
        ::close(client);
        ::close(backend);
    }
}

TEST_P(RelayTest, BackendThatAnswersAndClosesEndsThePair) {
    auto [client, backend] = Relay();
    const std::string answer = RandomBytes(1 << 20, 4);
    ASSERT_TRUE(SendAll(backend, answer));
    ::close(backend);
    bool ok = false;
    EXPECT_TRUE(ReadToEnd(client, &ok) == answer);
    EXPECT_TRUE(ok);
    // The client ends its side too; the relay then has nothing left and closes the client.
    ::shutdown(client, SHUT_WR);
    EXPECT_TRUE(PeerClosed(client));
    ::close(client);
}

TEST_P(RelayTest, ClientThatConnectsAndClosesAtOnce) {
    auto [client, backend] = Relay();
    ::close(client);
    bool ok = false;
    EXPECT_EQ(ReadToEnd(backend, &ok), "");
    EXPECT_TRUE(ok);
    ::close(backend);
}

TEST_P(RelayTest, ResetOnOneSideClosesTheOtherAtOnce) {
    auto [client, backend] = Relay();
    ASSERT_TRUE(SendAll(client, "x"));
    char c;
    ASSERT_EQ(::recv(backend, &c, 1, 0), 1);
    linger lg{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::close(client);  // sends a reset
    // The backend's direction was idle; it must still be closed rather than left half-open.
    EXPECT_TRUE(PeerClosed(backend));
    ::close(backend);
}

TEST_P(RelayTest, WritingToAPeerThatIsGoneEndsOnlyThePair) {
    // This binary leaves SIGPIPE at its default: a write to a dead peer would kill it.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    auto [client, backend] = Relay();
    ::close(client);
    // The backend keeps sending towards the closed client until the relay gives up.
    const std::string chunk(1 << 16, 'z');
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) failed = !SendAll(backend, chunk);
    EXPECT_TRUE(failed || PeerClosed(backend));
    ::close(backend);
    EXPECT_EQ(Held(), 0u);
}

TEST_P(RelayTest, IdlePairsHoldNoPipeOrBuffer) {
    std::vector<Ends> ends;
    for (int i = 0; i < 50; ++i) ends.push_back(Relay());
    // A request already waiting when the relay starts must not be missed.
    auto [early, earlyBackend] = [&] {
        auto [client, in] = TimedPair();
        auto [to, backend] = TimedPair();
        EXPECT_TRUE(SendAll(client, "early"));
        const bool buffered = GetParam();
        OnLoop([&, in = in, to = to] {
            asio::ip::tcp::socket sin(loop_), sto(loop_);
            sin.assign(asio::ip::tcp::v4(), in);
            sto.assign(asio::ip::tcp::v4(), to);
            std::unique_ptr<Stream> a = MakePlainStream(std::move(sin));
            if (buffered) a = std::make_unique<BufferedOnly>(std::move(a));
            pipeAndClose(std::move(a), MakePlainStream(std::move(sto)));
            return 0;
        });
        return std::pair{client, backend};
    }();
    char buf[5];
    ASSERT_EQ(::recv(earlyBackend, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "early");
    EXPECT_EQ(Held(), 0u);
    for (auto& e : ends) {
        ASSERT_TRUE(SendAll(e.client, "ping"));
        ASSERT_EQ(::recv(e.backend, buf, 4, MSG_WAITALL), 4);
        ASSERT_TRUE(SendAll(e.backend, "pong"));
        ASSERT_EQ(::recv(e.client, buf, 4, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(buf, 4), "pong");
    }
    EXPECT_EQ(Held(), 0u);
    for (auto& e : ends) {
        ::close(e.client);
        ::close(e.backend);
    }
    ::close(early);
    ::close(earlyBackend);
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Buffered" : "Splice"; });

}  // namespace
