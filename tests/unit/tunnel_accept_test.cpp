// Accepting on every worker: the shared connection gate's wake-ups, and a listening socket held in
// a loop's epoll by ShareListener (level-triggered, taken out and put back), on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tunnel/limits.hpp"
#include "tunnel/readiness.hpp"

using namespace ferri;
using namespace std::chrono_literals;

namespace {

// Two loops, each with an accept loop's sleeping place in the gate, run by the test's thread.
struct TwoLoops {
    asio::io_context a{1};
    asio::io_context b{1};
    ConnectionGate gate{"<test>", 1, true};
    std::atomic<int> admitted[2] = {0, 0};

    TwoLoops() { gate.bind({a.get_executor(), b.get_executor()}); }
    void sleepBoth() {
        for (std::size_t i = 0; i < 2; ++i) {
            asio::co_spawn(
                i == 0 ? a : b,
                [this, i]() -> asio::awaitable<void> {
                    co_await gate.admit(i);
                    ++admitted[i];
                },
                asio::detached);
        }
        settle();
    }
    void settle() {
        // A loop that ran out of work stops; posts to it wait for a restart.
        a.restart();
        b.restart();
        for (int k = 0; k < 3; ++k) {
            a.poll();
            b.poll();
        }
    }
};

TEST(AcceptGate, EachEndedPairWakesOneSleepingAcceptLoopItsOwnThreadsFirst) {
    TwoLoops t;
    std::optional<PairTicket> first(&t.gate), second;
    ASSERT_TRUE(t.gate.full());
    t.sleepBoth();
    EXPECT_EQ(t.admitted[0] + t.admitted[1], 0) << "both wait at the limit";

    // A pair ending on loop b wakes b's accept loop, not a's.
    asio::post(t.b, [&] { first.reset(); });
    t.settle();
    EXPECT_EQ(t.admitted[0], 0);
    EXPECT_EQ(t.admitted[1], 1);

    // The one woken took the free place; the next end, off every loop, wakes the other one.
    second.emplace(&t.gate);
    asio::co_spawn(
        t.b,
        [&]() -> asio::awaitable<void> {
            co_await t.gate.admit(1);
            ++t.admitted[1];
        },
        asio::detached);
    t.settle();
    EXPECT_EQ(t.admitted[1], 1);
    // Off every loop, the one ended pair wakes one of the two sleepers.
    second.reset();
    t.settle();
    EXPECT_EQ(t.admitted[0] + t.admitted[1], 2) << "one wake for one ended pair";
    t.gate.wake();
    t.settle();
    EXPECT_EQ(t.admitted[0] + t.admitted[1], 3);
}

TEST(AcceptGate, AStopWakesEverySleepingAcceptLoop) {
    TwoLoops t;
    PairTicket held(&t.gate);
    t.sleepBoth();
    t.gate.wake();
    t.settle();
    EXPECT_EQ(t.admitted[0], 1);
    EXPECT_EQ(t.admitted[1], 1);
}

class SharedListener : public ::testing::Test {
  protected:
    void SetUp() override {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t len = sizeof(addr_);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr_), &len), 0);
        std::error_code ec;
        listener_.assign(asio::ip::tcp::v4(), fd, ec);
        ASSERT_FALSE(ec);
        ASSERT_FALSE(ShareListener(reactor(), listener_, true));
    }
    void TearDown() override {
        for (int c : clients_) ::close(c);
    }
    asio::detail::epoll_reactor& reactor() { return ReactorOf(loop_.get_executor()); }
    void connectClient() {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_)), 0);
        clients_.push_back(c);
    }
    // Whether a drained wait on the listener completes within `limit`.
    bool reported(std::chrono::milliseconds limit) {
        // A wait that does not complete stays queued: its flag outlives this call.
        auto done = std::make_shared<bool>(false);
        WaitDrained(reactor(), listener_, asio::socket_base::wait_read,
                    [done](const std::error_code&) { *done = true; });
        const auto end = std::chrono::steady_clock::now() + limit;
        loop_.restart();  // it stops whenever it runs out of work
        while (!*done && std::chrono::steady_clock::now() < end) loop_.run_one_for(10ms);
        return *done;
    }
    int acceptOne() { return ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

    asio::io_context loop_{1};
    asio::ip::tcp::socket listener_{loop_};
    sockaddr_in addr_{};
    std::vector<int> clients_;
};

// One accept per report: a client still waiting is reported again without a new arrival.
TEST_F(SharedListener, AClientLeftWaitingIsReportedAgain) {
    connectClient();
    connectClient();
    ASSERT_TRUE(reported(2s));
    const int first = acceptOne();
    ASSERT_GE(first, 0);
    ::close(first);
    EXPECT_TRUE(reported(2s)) << "the second client is still in the backlog";
    const int second = acceptOne();
    ASSERT_GE(second, 0);
    ::close(second);
    EXPECT_FALSE(reported(100ms)) << "an empty backlog is not reported";
    connectClient();
    EXPECT_TRUE(reported(2s));
}

// Taken out while its accept loop does not accept, the socket is not reported, and put back it is.
TEST_F(SharedListener, TakenOutItIsNotReportedUntilPutBack) {
    ASSERT_FALSE(ShareListener(reactor(), listener_, false));
    connectClient();
    EXPECT_FALSE(reported(100ms));
    ASSERT_FALSE(ShareListener(reactor(), listener_, true));
    EXPECT_TRUE(reported(2s));
    // Closing still ends a wait (Asio removes its registration, which is ours by now).
    bool aborted = false;
    const int c = acceptOne();
    ASSERT_GE(c, 0);
    ::close(c);
    WaitDrained(reactor(), listener_, asio::socket_base::wait_read,
                [&](const std::error_code& ec) { aborted = ec == asio::error::operation_aborted; });
    listener_.close();
    loop_.restart();
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!aborted && std::chrono::steady_clock::now() < end) loop_.run_one_for(10ms);
    EXPECT_TRUE(aborted);
}

}  // namespace
