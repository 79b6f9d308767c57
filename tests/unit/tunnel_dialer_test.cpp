// The dial limit, the accept pause and the backend dial against real loopback sockets.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <vector>

#include "tunnel/dialer.hpp"
#include "tunnel/listener.hpp"

using namespace ferri;
using namespace std::chrono_literals;

namespace {

// Checks the dial limit and the accept pause as plain functions, then runs DialBackend against
// loopback listeners. TunnelTo builds the config and Dial runs the coroutine to its end on the
// fixture's loop, driven by the test's own thread. The kernel completes handshakes for a listening
// socket by itself, so a dial can succeed before the test calls accept.
TEST(DialLimit, SecondsBecomeNanosecondsWithoutOverflow) {
    EXPECT_FALSE(DialLimit(0).has_value());
    struct Case {
        int32_t seconds;
        int64_t nanos;
    };
    // The product needs 64 bits: in 32 bits even 3 s would overflow, while INT32_MAX seconds is
    // about 2.1e18 ns and fits. Negative limits keep their sign; only 0 means no limit.
    for (auto c : std::vector<Case>{{1, 1'000'000'000LL},
                                    {5, 5'000'000'000LL},
                                    {INT32_MAX, 2'147'483'647'000'000'000LL},
                                    {-1, -1'000'000'000LL},
                                    {INT32_MIN, -2'147'483'648'000'000'000LL}}) {
        auto limit = DialLimit(c.seconds);
        ASSERT_TRUE(limit.has_value()) << c.seconds;
        EXPECT_EQ(limit->count(), c.nanos) << c.seconds;
    }
}

TEST(AcceptPause, StartsAt5msDoublesAndStopsAtOneSecond) {
    std::vector<long> seen;
    std::chrono::milliseconds p{0};
    // Each pause is fed back in as the previous one. Zero starts at 5 ms, and 640 would double to
    // 1280 but is cut to 1000.
    for (int i = 0; i < 10; ++i) seen.push_back((p = NextAcceptPause(p)).count());
    EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// The timeout is in seconds: 0 sets no limit, and a negative one ends the dial as timed out.
Tunnel TunnelTo(const std::string& addr, int32_t port, int32_t timeout) {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 1;
    t.Connect.Addr = addr;
    t.Connect.Port = port;
    t.Connect.Timeout = timeout;
    return t;
}

// Runs one dial to completion on a loop of the test's thread.
Result<std::unique_ptr<Stream>> Dial(asio::io_context& loop, const Tunnel& t) {
    auto fut = asio::co_spawn(loop, DialBackend(std::make_shared<const Tunnel>(t), true), asio::use_future);
    // A loop that ran out of work stays stopped, so without this a second dial on the same loop
    // would make no progress.
    loop.restart();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        // Runs in short slices so that the deadline is looked at even when nothing happens on the
        // loop.
        loop.run_one_for(100ms);
    }
    EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);
    return fut.get();
}

class DialTest : public ::testing::Test {
  protected:
    asio::io_context loop_;
    // Port 0 lets the kernel pick a free port, which port() reads back.
    asio::ip::tcp::acceptor acceptor_{loop_, {asio::ip::address_v4::loopback(), 0}};
    int32_t port() const { return acceptor_.local_endpoint().port(); }
    int32_t closedPort() {
        asio::ip::tcp::acceptor a(loop_, {asio::ip::address_v4::loopback(), 0});
        return a.local_endpoint().port();  // closed again when a goes
    }
};

TEST_F(DialTest, ConnectsWithAndWithoutLimitIncludingTheLargestOne) {
    for (int32_t timeout : {0, 5, INT32_MAX}) {
        auto r = Dial(loop_, TunnelTo("127.0.0.1", port(), timeout));
        ASSERT_TRUE(r.has_value()) << timeout << ": " << r.error().message;
        EXPECT_TRUE((*r)->plain());
        EXPECT_TRUE((*r)->socket().is_open());
        asio::ip::tcp::socket peer(loop_);
        // Takes the connection out of the accept queue, so that none is left over for the next
        // round.
        acceptor_.accept(peer);
    }
    auto host = Dial(loop_, TunnelTo("localhost", port(), 5));
    // This accept blocks, so it is called only when a connection is there to take.
    if (host) acceptor_.accept();
    // localhost may name ::1 first where nothing listens; then 127.0.0.1 must have been tried too.
    EXPECT_TRUE(host.has_value()) << host.error().message;
}

TEST_F(DialTest, FailuresCarryTheEndpointAndTheReason) {
    const int32_t closed = closedPort();
    struct Case {
        Tunnel tunnel;
        std::string text;
    };
    // A listener is up in the negative cases, yet the limit has already passed when the dial
    // starts. The bracketed address is looked up as a name, and its expected text stops before the
    // resolver's own wording. Port 70000 is above 65535 and is refused as invalid.
    for (const auto& c : std::vector<Case>{
             {TunnelTo("127.0.0.1", closed, 0), "connect 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
             {TunnelTo("127.0.0.1", closed, 3), "connect 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
             {TunnelTo("127.0.0.1", port(), -1),
              "connect 127.0.0.1:" + std::to_string(port()) + ": timed out after -1 s"},
             {TunnelTo("127.0.0.1", port(), INT32_MIN), ": timed out after -2147483648 s"},
             {TunnelTo("[127.0.0.1]", port(), 0),
              "connect [127.0.0.1]:" + std::to_string(port()) + ": lookup [127.0.0.1]: "},
             {TunnelTo("127.0.0.1", 70000, 0), "connect 127.0.0.1:70000: invalid port"},
         }) {
        auto r = Dial(loop_, c.tunnel);
        ASSERT_FALSE(r.has_value()) << c.text;
        // Looks for a part of the message, since some expected texts leave out its beginning or
        // end.
        EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
    }
}

TEST_F(DialTest, LimitEndsAConnectThatNeverCompletes) {
    // A listener whose accept queue is full drops new handshakes: the connect waits for ever.
    asio::ip::tcp::acceptor full(loop_);
    full.open(asio::ip::tcp::v4());
    full.bind({asio::ip::address_v4::loopback(), 0});
    // A backlog of 0 leaves room for hardly any connection, so a few clients that are never
    // accepted fill the queue.
    full.listen(0);
    std::vector<asio::ip::tcp::socket> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(loop_);
        // The handler ignores its result, because some of these connects may never complete. The
        // sockets stay open in the vector, which keeps the queue full during the dial.
        fillers.back().async_connect(full.local_endpoint(), [](std::error_code) {});
    }
    // Gives the fillers time to take their places before the dial that must find none.
    loop_.run_for(300ms);
    auto r = Dial(loop_, TunnelTo("127.0.0.1", full.local_endpoint().port(), 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("timed out after 1 s"), std::string::npos) << r.error().message;
}

}  // namespace
