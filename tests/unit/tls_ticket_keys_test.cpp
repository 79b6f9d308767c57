// Tests for session-ticket key rotation on an injected clock, alone and inside real handshakes.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>

#include "made_cert.hpp"
#include "memory_handshake.hpp"
#include "tls/openssl.hpp"
#include "tls/ticket_keys.hpp"

using namespace ferri;

namespace {

constexpr std::int64_t kHour = 3600;

// A key ring whose time stands still until a test moves it through *now. The clock function holds
// its own copy of the shared pointer, so both see the same number. now must stay declared before
// keys, because the initializer of keys reads it.
struct Clocked {
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(10 * kHour + 5);
    RotatingTicketKeys keys{kHour, [now = now] { return *now; }};
};

// Asks for the key that would seal a ticket at the current time, which is how these tests let the
// ring move on to a new period.
TicketKey sealing(TicketKeys& keys) {
    TicketKey k;
    EXPECT_TRUE(keys.current(k));
    return k;
}

TEST(TicketKeys, NewKeyEachPeriodOldOnesOpenForTwoMore) {
    Clocked c;
    // Made at second 36005. The first step adds 3590 seconds and stays in the period; the next
    // adds 10, which makes a full hour and brings a new key.
    const TicketKey first = sealing(c.keys);
    *c.now += kHour - 10;  // same period
    EXPECT_EQ(sealing(c.keys).name, first.name);

    TicketKey found;
    // Set to true so that find has to clear it for the sealing key.
    bool renew = true;
    ASSERT_TRUE(c.keys.find(first.name.data(), found, renew));
    EXPECT_FALSE(renew) << "the sealing key's tickets need no new one";
    EXPECT_EQ(found.aes, first.aes);
    EXPECT_EQ(found.hmac, first.hmac);

    *c.now += 10;  // the next period
    const TicketKey second = sealing(c.keys);
    EXPECT_NE(second.name, first.name);
    EXPECT_NE(second.aes, first.aes);
    ASSERT_TRUE(c.keys.find(first.name.data(), found, renew));
    EXPECT_TRUE(renew) << "tickets under an old key are replaced";

    *c.now += kHour;
    const TicketKey third = sealing(c.keys);
    EXPECT_TRUE(c.keys.find(first.name.data(), found, renew)) << "two periods back still opens";
    EXPECT_TRUE(c.keys.find(second.name.data(), found, renew));

    *c.now += kHour;
    // The key itself is not needed; the call lets the ring enter the fourth period before the
    // lookups, as sealing a ticket would.
    sealing(c.keys);
    EXPECT_FALSE(c.keys.find(first.name.data(), found, renew)) << "three periods back is gone";
    EXPECT_TRUE(c.keys.find(second.name.data(), found, renew));
    EXPECT_TRUE(c.keys.find(third.name.data(), found, renew));
}

TEST(TicketKeys, OldKeysExpireEvenWithoutHandshakesBetween) {
    Clocked c;
    const TicketKey first = sealing(c.keys);
    TicketKey found;
    bool renew = false;
    *c.now += 3 * kHour;
    // Nothing has asked for a sealing key since the first one, so the lookup itself has to judge
    // the age and not rely on rotation having dropped the key.
    EXPECT_FALSE(c.keys.find(first.name.data(), found, renew)) << "found without a rotation in between";
    *c.now += 24 * kHour;
    const TicketKey later = sealing(c.keys);
    EXPECT_NE(later.name, first.name);
    EXPECT_FALSE(c.keys.find(first.name.data(), found, renew));
    const unsigned char unknown[16] = {};
    EXPECT_FALSE(c.keys.find(unknown, found, renew));
}

// One server context with the keys, resuming client sessions over memory BIO pairs.
class TicketHandshakes : public ::testing::Test {
  protected:
    void SetUp() override {
        const Made made = MakeCert("localhost");
        X509* cert = made.cert.get();
        EVP_PKEY* key = made.key.get();
        server.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(server.get(), cert);
        SSL_CTX_use_PrivateKey(server.get(), key);
        // Without a server cache only a ticket can resume a session, so the resumed flag tells
        // whether its key was found.
        SSL_CTX_set_session_cache_mode(server.get(), SSL_SESS_CACHE_OFF);
        UseTicketKeys(server.get(), &clocked.keys);
        client.reset(SSL_CTX_new(TLS_client_method()));
        // TLS 1.2 sends the ticket within the handshake, so a session is there when it ends.
        SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
    }

    // Runs one handshake, offering session; returns the client's new session and whether it resumed.
    std::pair<SSL_SESSION*, bool> connect(SSL_SESSION* session) {
        // The session in the result passes to the caller, who frees it.
        const MemoryHandshake h = RunMemoryHandshake(server.get(), client.get(), session);
        EXPECT_TRUE(h.completed) << OpenSslErrors();
        return {h.session, h.resumed};
    }

    // Declared before the contexts so that it is destroyed after them; the server is given a
    // pointer to its keys.
    Clocked clocked;
    SslCtxPtr server;
    SslCtxPtr client;
};

TEST_F(TicketHandshakes, TicketsResumeUntilTheirKeyIsGone) {
    auto [first, resumed] = connect(nullptr);
    ASSERT_TRUE(SSL_SESSION_has_ticket(first));
    EXPECT_FALSE(resumed);
    auto [again, resumedNow] = connect(first);
    EXPECT_TRUE(resumedNow);
    SSL_SESSION_free(again);

    *clocked.now += 2 * kHour;
    // No handshake ran in the period that was skipped, yet the first key has to survive the jump.
    // Since that key no longer seals, the client gets a new ticket under the current one.
    auto [renewed, resumedLater] = connect(first);
    EXPECT_TRUE(resumedLater) << "a key two periods old still opens its tickets";

    *clocked.now += kHour;
    // The injected clock moves only the ticket keys. OpenSSL's own session times follow the system
    // clock, so the refusal comes from the lost key and not from an expired session.
    auto [fresh, resumedTooLate] = connect(first);
    EXPECT_FALSE(resumedTooLate) << "three periods on, the key is gone";
    // The ticket the renewal gave out is under the key of the period before: it still resumes.
    auto [last, resumedRenewed] = connect(renewed);
    EXPECT_TRUE(resumedRenewed);
    for (SSL_SESSION* s : {first, renewed, fresh, last}) SSL_SESSION_free(s);
}

}  // namespace
