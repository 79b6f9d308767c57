// Server choice and health with a clock the test moves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tunnel/balance.hpp"

namespace ferri::balance {
namespace {

// Checks how a pool built by MakePool orders its servers in Choose, and how Report takes a server
// down and brings it back. Times are plain milliseconds handed to both calls, so back-offs of up
// to a minute pass without sleeping. A test builds its tunnel with ThreeServers, feeds outcomes
// through Report or FailTimes, and compares plans through Order. The state lives in the pool and
// its servers, so the order of calls matters: a round-robin Choose moves the turn on, and one that
// hands out a trial dial uses it up.
Tunnel ThreeServers(std::optional<BalanceMode> mode = {}, std::optional<int32_t> check = {}) {
    Tunnel t;
    t.Connect.Addr = "10.0.0.1";
    t.Connect.Port = 1;
    t.Connect.Servers = List<std::string>{"10.0.0.2:2", "[::1]:3"};
    t.Connect.Balance = mode;
    t.Connect.HealthCheck = check;
    return t;
}

// Turns a plan into a vector so that a whole order compares at once. The entries are indices into
// the pool's servers, and a server that was skipped is simply absent.
std::vector<uint32_t> Order(const Plan& p) {
    std::vector<uint32_t> v;
    for (std::size_t i = 0; i < p.size(); ++i) v.push_back(p[i]);
    return v;
}

// Drops the Change that each Report returns, so a test that checks a transition makes the deciding
// call itself.
void FailTimes(Pool& pool, uint32_t i, int n, int64_t now) {
    for (int k = 0; k < n; ++k) Report(pool, *pool.servers[i], false, now);
}

TEST(Balance, NoPoolWithoutTheKeys) {
    Tunnel t;
    t.Connect.Addr = "10.0.0.1";
    t.Connect.Port = 1;
    EXPECT_EQ(MakePool(t), nullptr);
    // A health check of 0 still counts as a key that is set, so even a single server gets a pool.
    t.Connect.HealthCheck = 0;
    auto one = MakePool(t);
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(one->servers.size(), 1u);
    EXPECT_EQ(one->servers[0]->text, "10.0.0.1:1");
}

TEST(Balance, ServersInOrderWithTheirTexts) {
    auto pool = MakePool(ThreeServers());
    ASSERT_EQ(pool->servers.size(), 3u);
    EXPECT_EQ(pool->servers[0]->text, "10.0.0.1:1");
    EXPECT_EQ(pool->servers[1]->text, "10.0.0.2:2");
    EXPECT_EQ(pool->servers[2]->text, "[::1]:3");
    // The brackets belong to the text only; the host is kept bare.
    EXPECT_EQ(pool->servers[2]->host, "::1");
    EXPECT_EQ(pool->servers[2]->port, 3);
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(Balance, RoundRobinTakesTurnsAndSkipsDownServers) {
    auto pool = MakePool(ThreeServers(BalanceMode::RoundRobin));
    std::vector<int> first(3, 0);
    // Thirty is a multiple of three, so each server leads ten plans and the next plan starts at
    // server 0 again.
    for (int i = 0; i < 30; ++i) ++first[Choose(*pool, 0)[0]];
    EXPECT_EQ(first, (std::vector<int>{10, 10, 10}));
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{1, 2, 0}));
    // The turn now stands at server 2. With server 1 down the plan wraps from 2 to 0 and leaves 1
    // out, rather than moving it to the end.
    FailTimes(*pool, 1, 3, 0);
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{0, 2}));
}

TEST(Balance, LeastConnectionsByLivePairsTiesInOrder) {
    auto pool = MakePool(ThreeServers(BalanceMode::LeastConnections));
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{0, 1, 2}));
    // Live pairs are now 2, 1 and 0, which reverses the listed order.
    LiveTicket a(pool->servers[0]), b(pool->servers[0]), c(pool->servers[1]);
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{2, 1, 0}));
    {
        // Two tickets here make the counts 2, 1 and 2: server 1 leads, and the tie between 0 and 2
        // goes to the lower index.
        LiveTicket d(pool->servers[2]);
        LiveTicket e(pool->servers[2]);
        EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{1, 0, 2}));
    }
    // Released tickets count no more.
    EXPECT_EQ(pool->servers[2]->live.load(), 0);
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{2, 1, 0}));
}

TEST(Balance, ThreeFailuresMarkDownOnceAndASuccessInBetweenStartsAgain) {
    auto pool = MakePool(ThreeServers());
    Server& s = *pool->servers[0];
    EXPECT_EQ(Report(*pool, s, false, 0), Change::None);
    EXPECT_EQ(Report(*pool, s, false, 0), Change::None);
    // The success clears the two failures before it. Without that, the next failure would be the
    // third and mark the server down too early.
    EXPECT_EQ(Report(*pool, s, true, 0), Change::None);
    EXPECT_EQ(Report(*pool, s, false, 0), Change::None);
    EXPECT_EQ(Report(*pool, s, false, 0), Change::None);
    EXPECT_EQ(Report(*pool, s, false, 0), Change::Down);
    EXPECT_EQ(Report(*pool, s, false, 0), Change::None);  // already down: no second line
    // Six of the seven reports were failures. The success did not reset this total, and the
    // failure after the server went down counts too.
    EXPECT_EQ(s.dialFailures.load(), 6u);
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{1, 2}));
}

TEST(Balance, BackoffGivesOneTrialDialThatDoublesOnFailure) {
    auto pool = MakePool(ThreeServers());
    // Down at 1000 with a first back-off of 2000 ms, so the trial is due at 3000 and 2999 is still
    // too early.
    FailTimes(*pool, 0, 3, 1000);
    EXPECT_EQ(Order(Choose(*pool, 2999)), (std::vector<uint32_t>{1, 2}));
    // After 2 s the first client gets the trial, first; the next one does not.
    EXPECT_EQ(Order(Choose(*pool, 3000)), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(Order(Choose(*pool, 3000)), (std::vector<uint32_t>{1, 2}));
    // The trial fails: 4 s, then 8 s, ... up to 60 s.
    EXPECT_EQ(Report(*pool, *pool->servers[0], false, 3000), Change::None);
    // The trial failed at 3000 and the wait doubled to 4000 ms, which makes 7000 the next due
    // time.
    EXPECT_EQ(Order(Choose(*pool, 6999)), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(Order(Choose(*pool, 7000)), (std::vector<uint32_t>{0, 1, 2}));
    int64_t now = 7000;
    // Four doublings from 4 s already reach the 60 s cap; the further failures show that it holds.
    for (int i = 0; i < 10; ++i) Report(*pool, *pool->servers[0], false, now);
    EXPECT_EQ(pool->servers[0]->backoffMs.load(), kMaxBackoffMs);
    EXPECT_EQ(Order(Choose(*pool, now + kMaxBackoffMs - 1)), (std::vector<uint32_t>{1, 2}));
    now += kMaxBackoffMs;
    EXPECT_EQ(Order(Choose(*pool, now)), (std::vector<uint32_t>{0, 1, 2}));
    // The trial succeeds: up again, once, and chosen in its place.
    EXPECT_EQ(Report(*pool, *pool->servers[0], true, now), Change::Up);
    EXPECT_EQ(Report(*pool, *pool->servers[0], true, now), Change::None);
    EXPECT_EQ(Order(Choose(*pool, now)), (std::vector<uint32_t>{0, 1, 2}));
    // Down again after three more failures, with the back-off from 2 s.
    FailTimes(*pool, 0, 2, now);
    // The success also cleared the old run of failures, so two new ones are not enough.
    EXPECT_FALSE(pool->servers[0]->down.load());
    EXPECT_EQ(Report(*pool, *pool->servers[0], false, now), Change::Down);
    EXPECT_EQ(pool->servers[0]->backoffMs.load(), kFirstBackoffMs);
}

TEST(Balance, WithActiveChecksNoTrialDialsAndChecksDecide) {
    auto pool = MakePool(ThreeServers(BalanceMode::Failover, 5));
    // The last argument marks a report as coming from an active check. Three failed checks take a
    // server down just as three failed dials do.
    for (int i = 0; i < 3; ++i) Report(*pool, *pool->servers[0], false, 0, true);
    EXPECT_TRUE(pool->servers[0]->down.load());
    EXPECT_EQ(pool->servers[0]->dialFailures.load(), 0u);  // checks are not client dials
    // This is far past the longest back-off of 60 s, when a trial would long be due without
    // checks. With them, the server stays out until a check succeeds.
    EXPECT_EQ(Order(Choose(*pool, 1'000'000)), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(Report(*pool, *pool->servers[0], true, 1'000'000, true), Change::Up);
    EXPECT_EQ(Order(Choose(*pool, 1'000'000)), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(Balance, AllDownIsSaidOnceAndEveryServerIsTriedInOrder) {
    auto pool = MakePool(ThreeServers(BalanceMode::RoundRobin));
    EXPECT_EQ(Report(*pool, *pool->servers[1], false, 0), Change::None);
    FailTimes(*pool, 1, 2, 0);
    FailTimes(*pool, 0, 3, 0);
    FailTimes(*pool, 2, 2, 0);
    // Servers 1 and 0 are down and server 2 has failed twice, so this third failure takes the last
    // one and gives AllDown in place of Down.
    EXPECT_EQ(Report(*pool, *pool->servers[2], false, 0), Change::AllDown);
    EXPECT_EQ(Report(*pool, *pool->servers[2], false, 0), Change::None);
    // At 1 ms no back-off has run out, so these are not trials. Both plans start at server 0: the
    // round-robin turn does not apply while all are down.
    EXPECT_EQ(Order(Choose(*pool, 1)), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(Order(Choose(*pool, 1)), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(Balance, AReloadKeepsTheStateOfServersItKeeps) {
    auto old = MakePool(ThreeServers(BalanceMode::RoundRobin));
    FailTimes(*old, 1, 3, 0);
    LiveTicket live(old->servers[2]);
    Tunnel t = ThreeServers(BalanceMode::Failover);
    t.Connect.Servers = List<std::string>{"[::1]:3", "10.0.0.2:2", "10.0.0.9:9", "10.0.0.2:2"};
    // Servers found in the old pool are shared, not copied, so a ticket taken before the reload
    // still counts on the same object. The new listing only changes their indices.
    auto pool = MakePool(t, old.get());
    ASSERT_EQ(pool->servers.size(), 4u);  // the repeated entry is one server
    EXPECT_EQ(pool->servers[0], old->servers[0]);
    EXPECT_EQ(pool->servers[1], old->servers[2]);
    EXPECT_EQ(pool->servers[2], old->servers[1]);
    EXPECT_TRUE(pool->servers[2]->down.load());
    EXPECT_EQ(pool->servers[1]->live.load(), 1);
    EXPECT_EQ(pool->mode, BalanceMode::Failover);
    // Old server 1 is now index 2 and still down, so the plan passes over it.
    EXPECT_EQ(Order(Choose(*pool, 0)), (std::vector<uint32_t>{0, 1, 3}));
}

TEST(Balance, PlansLongerThanTheInlineStorage) {
    Tunnel t;
    t.Connect.Addr = "10.0.0.1";
    t.Connect.Port = 1;
    t.Connect.Servers.emplace();
    for (int i = 2; i <= 20; ++i) t.Connect.Servers->push_back("10.0.0.1:" + std::to_string(i));
    t.Connect.Balance = BalanceMode::LeastConnections;
    auto pool = MakePool(t);
    ASSERT_EQ(pool->servers.size(), 20u);
    // One live pair sends server 0 to the very end. The other nineteen tie at zero and keep their
    // order, so place 18 holds server 19.
    LiveTicket busy(pool->servers[0]);
    const Plan p = Choose(*pool, 0);
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p[0], 1u);
    EXPECT_EQ(p[18], 19u);
    EXPECT_EQ(p[19], 0u);
}

TEST(Balance, NumericAddressesParsedOnceNamesLeftToTheDial) {
    Tunnel t;
    t.Connect.Addr = "";
    t.Connect.Port = 1;
    t.Connect.Servers = List<std::string>{"10.0.0.2:2", "[::1]:3", "backend.example:4", "[fe80::1%lo]:5"};
    auto pool = MakePool(t);
    ASSERT_EQ(pool->servers.size(), 5u);
    // Two entries stay without an address: the host name, and the IPv6 literal with a scope.
    const std::vector<std::optional<std::string>> want{"127.0.0.1", "10.0.0.2", "::1", std::nullopt, std::nullopt};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& a = pool->servers[i]->address;
        EXPECT_EQ(a ? std::optional(a->to_string()) : std::nullopt, want[i]) << pool->servers[i]->text;
    }
    Tunnel u;
    u.Connect.Addr = "unix:/run/app.sock";
    // A balance mode is set so that MakePool returns a pool for this single server.
    u.Connect.Balance = BalanceMode::Failover;
    EXPECT_FALSE(MakePool(u)->servers[0]->address.has_value());
}

TEST(Balance, ATicketHeldThroughThePoolOutlivesIt) {
    auto pool = MakePool(ThreeServers(BalanceMode::LeastConnections));
    // Watches the server's lifetime without extending it.
    std::weak_ptr<Server> server = pool->servers[0];
    Server& s = *pool->servers[0];
    LiveTicket t(std::move(pool), s);
    EXPECT_FALSE(pool);
    ASSERT_FALSE(server.expired());
    EXPECT_EQ(s.live.load(), 1);
    // A move hands the count over: it is neither taken twice nor released, so live stays at 1.
    LiveTicket moved(std::move(t));
    EXPECT_EQ(s.live.load(), 1);
    LiveTicket other;
    other = std::move(moved);
    EXPECT_EQ(s.live.load(), 1);
    // Assigning an empty ticket releases the held one. The server goes with it, so s must not be
    // used from here on.
    other = LiveTicket();
    EXPECT_TRUE(server.expired());  // the last hold on the pool went with the count
}

// Globals, because TestClock takes no arguments. A test resets the count and sets the time before
// it chooses.
int64_t gClockReads = 0;
int64_t gClockMs = 0;
int64_t TestClock() {
    ++gClockReads;
    return gClockMs;
}

TEST(Balance, TheClockIsReadOnlyWhenAServerIsDown) {
    auto pool = MakePool(ThreeServers());
    gClockReads = 0;
    EXPECT_EQ(Order(ChooseWithClock(*pool, &TestClock)), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(gClockReads, 0);
    FailTimes(*pool, 0, 3, 0);
    // The failures were reported at 0, so the trial is due at exactly kFirstBackoffMs.
    gClockMs = kFirstBackoffMs - 1;
    EXPECT_EQ(Order(ChooseWithClock(*pool, &TestClock)), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(gClockReads, 1);
    gClockMs = kFirstBackoffMs;
    EXPECT_EQ(Order(ChooseWithClock(*pool, &TestClock)), (std::vector<uint32_t>{0, 1, 2}));  // the trial first
    EXPECT_EQ(gClockReads, 2);
}

}  // namespace
}  // namespace ferri::balance
