// Drained waits and adopted sockets on real loopback sockets, the loop run on the test's thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/model.hpp"
#include "tcp_pair.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/readiness.hpp"

using namespace ferri;
using namespace std::chrono_literals;

namespace {

// Reads the socket until EAGAIN, as the relay does before a drained wait.
void Drain(asio::ip::tcp::socket& s) {
    char buf[4096];
    while (::recv(s.native_handle(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
}

class ReadinessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto [peer, mine] = TcpPair(SOCK_NONBLOCK);  // the daemon's end, as accept4 makes it
        peer_ = peer;
        std::error_code ec;
        sock_ = AdoptSocket(loop_.get_executor(), asio::ip::tcp::v4(), mine, ec);
        ASSERT_FALSE(ec) << ec.message();
        reactor_ = &ReactorOf(loop_.get_executor());
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
    }

    // Starts a drained wait that records its outcome.
    void Wait(asio::socket_base::wait_type what) {
        WaitDrained(*reactor_, sock_, what, [this](const std::error_code& ec) { result_ = ec; });
    }
    // Runs the loop until the wait has completed or the time is up.
    void RunFor(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!result_ && std::chrono::steady_clock::now() < end) {
            loop_.restart();
            loop_.run_one_for(10ms);
        }
    }

    asio::io_context loop_{1};
    asio::ip::tcp::socket sock_{loop_};
    asio::detail::epoll_reactor* reactor_ = nullptr;
    int peer_ = -1;
    std::optional<std::error_code> result_;
};

TEST_F(ReadinessTest, AdoptedSocketKeepsItsDescriptorNonBlocking) {
    EXPECT_TRUE(sock_.is_open());
    EXPECT_NE(::fcntl(sock_.native_handle(), F_GETFL) & O_NONBLOCK, 0);
    // Asio's own operations work on it: a read of bytes already there.
    ASSERT_EQ(::send(peer_, "hi", 2, 0), 2);
    char buf[2];
    std::error_code ec;
    std::size_t n = 0;
    for (int i = 0; i < 100 && n == 0; ++i) {
        n = sock_.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(n, 2u);
}

// A drained wait waits: nothing completes it until the peer acts, whatever the peer does.
TEST_F(ReadinessTest, ReadWaitCompletesOnlyOnceThePeerActs) {
    struct Case {
        const char* what;
        void (*act)(int peer);
    };
    const Case cases[] = {
        {"bytes", [](int p) { ASSERT_EQ(::send(p, "x", 1, 0), 1); }},
        {"half-close", [](int p) { ::shutdown(p, SHUT_WR); }},
        {"reset",
         [](int p) {
             linger lg{1, 0};
             ::setsockopt(p, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
             ::close(p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        sock_.close();
        result_.reset();
        SetUp();
        Drain(sock_);
        Wait(asio::socket_base::wait_read);
        RunFor(200ms);
        EXPECT_FALSE(result_) << "completed with nothing to read";
        c.act(peer_);
        if (std::string(c.what) == "reset") peer_ = -1;
        RunFor(5000ms);
        ASSERT_TRUE(result_);
        EXPECT_FALSE(*result_) << result_->message();
    }
}

TEST_F(ReadinessTest, WriteWaitCompletesOnceThePeerMakesRoom) {
    const std::string chunk(1 << 16, 'w');
    while (::send(sock_.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    Wait(asio::socket_base::wait_write);
    RunFor(200ms);
    EXPECT_FALSE(result_) << "completed while the socket was full";
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 200 && !result_; ++i) {
        ::recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
        RunFor(10ms);
    }
    ASSERT_TRUE(result_);
    EXPECT_FALSE(*result_) << result_->message();
}

TEST_F(ReadinessTest, ClosingTheSocketAbortsTheWait) {
    Drain(sock_);
    Wait(asio::socket_base::wait_read);
    RunFor(50ms);
    ASSERT_FALSE(result_);
    sock_.close();
    RunFor(2000ms);
    ASSERT_TRUE(result_);
    EXPECT_EQ(*result_, asio::error::operation_aborted);
}

TEST_F(ReadinessTest, WaitOnAClosedSocketFailsAtOnce) {
    sock_.close();
    Wait(asio::socket_base::wait_read);
    RunFor(2000ms);
    ASSERT_TRUE(result_);
    EXPECT_EQ(*result_, asio::error::bad_descriptor);
}

// A loop destroyed before a wait has completed drops the handler, and what it holds, uncalled.
TEST(Readiness, DestroyedLoopDropsAPendingWait) {
    auto [peer, mine] = TcpPair(SOCK_NONBLOCK);  // the daemon's end, as accept4 makes it
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    {
        asio::io_context loop(1);
        std::error_code ec;
        auto s = AdoptSocket(loop.get_executor(), asio::ip::tcp::v4(), mine, ec);
        ASSERT_FALSE(ec);
        char buf[16];
        ASSERT_LT(::recv(s.native_handle(), buf, sizeof(buf), MSG_DONTWAIT), 0);
        WaitDrained(ReactorOf(loop.get_executor()), s, asio::socket_base::wait_read,
                    [t = std::move(token), &called](const std::error_code&) { called = true; });
        loop.run_for(20ms);
        // Taking the descriptor back cancels the wait; the loop goes before running it.
        s.release();
        ::close(mine);
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired());
    ::close(peer);
}

// The accept loop relies on accepted sockets taking Nagle's setting from the listener.
TEST(Readiness, AcceptedSocketsInheritNoDelayFromTheListener) {
    asio::io_context loop(1);
    TCPListen l;
    l.Addr = "127.0.0.1";
    l.Port = 0;
    std::optional<Result<asio::ip::tcp::acceptor>> opened;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { opened.emplace(co_await OpenListener(l)); }, asio::detached);
    loop.run();
    ASSERT_TRUE(opened && opened->has_value());
    asio::ip::tcp::acceptor& listener = **opened;
    const auto ep = listener.local_endpoint();
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    int s = -1;
    for (int i = 0; i < 200 && s < 0; ++i) {
        s = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(s, 0);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    ::close(s);
    ::close(c);
}

}  // namespace
