// Tests for the listener's session id context: what it names, and what a fleet must share.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "made_cert.hpp"
#include "memory_handshake.hpp"
#include "tls/session_context.hpp"
#include "tls/ticket_keys.hpp"

using namespace ferri;

namespace {

// Reads the file whole, in binary mode. A file that cannot be opened gives an empty string rather
// than an error; served() notices that, because no certificate parses from it.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(FERRI_SOURCE_DIR) + "/tests/unit/fixtures/keypair/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a one-element list in which only the leaf is set. The memory BIO reads pem in place
// without copying it, so pem has to outlive bio and is declared first.
std::vector<OwnCert> served(const std::string& crt) {
    const std::string pem = fixture(crt);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::vector<OwnCert> out(1);
    out[0].leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(out[0].leaf) << crt;
    return out;
}

// Pairs real file contents with a made-up path, so an id that depended on the path would show up
// once a test changes it.
List<CertItem> cas(std::initializer_list<std::string> names) {
    List<CertItem> out;
    for (const auto& n : names) out.push_back(CertItem{"/some/where/" + n, fixture(n)});
    return out;
}

TEST(SessionContext, SameCertificatesAndPolicyGiveTheSameIdAnythingElseAnother) {
    const auto base = ListenerSessionContext(served("ec.crt"), ClientAuth::Required, false, cas({"rsa.crt"}));
    // Another instance with the same files (under other names): a fleet resumes each other's sessions.
    List<CertItem> renamed = cas({"rsa.crt"});
    // Only the name differs from base here, the contents stay the same, and the id must not move.
    renamed[0].CertFile = "elsewhere.crt";
    EXPECT_EQ(ListenerSessionContext(served("ec.crt"), ClientAuth::Required, false, renamed), base);

    struct Case {
        const char* what;
        SessionContextId id;
    };
    // Each case changes one argument of the call that made base, so a failure points at the input
    // that was left out of the id.
    const Case others[] = {
        {"other certificate", ListenerSessionContext(served("rsa.crt"), ClientAuth::Required, false, cas({"rsa.crt"}))},
        {"policy any", ListenerSessionContext(served("ec.crt"), ClientAuth::Any, false, cas({"rsa.crt"}))},
        {"policy optional", ListenerSessionContext(served("ec.crt"), ClientAuth::Optional, false, cas({"rsa.crt"}))},
        {"policy request", ListenerSessionContext(served("ec.crt"), ClientAuth::Request, false, cas({"rsa.crt"}))},
        {"no policy", ListenerSessionContext(served("ec.crt"), ClientAuth::None, false, cas({"rsa.crt"}))},
        {"pins", ListenerSessionContext(served("ec.crt"), ClientAuth::Required, true, cas({"rsa.crt"}))},
        {"a CA removed", ListenerSessionContext(served("ec.crt"), ClientAuth::Required, false, cas({}))},
        {"a CA added",
         ListenerSessionContext(served("ec.crt"), ClientAuth::Required, false, cas({"rsa.crt", "other_ec.crt"}))},
        {"another CA", ListenerSessionContext(served("ec.crt"), ClientAuth::Required, false, cas({"other_ec.crt"}))},
    };
    // Being unlike base is not enough, since two changes could still collapse into one id. The
    // inner loop compares each case with those before it: nine cases give 36 pairs besides the
    // nine comparisons with base.
    for (std::size_t i = 0; i < std::size(others); ++i) {
        EXPECT_NE(others[i].id, base) << others[i].what;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(others[i].id, others[j].id) << others[i].what << others[j].what;
    }
}

// The same removal of a CA that must change the id under ClientAuth::Required must leave it alone
// under ClientAuth::None.
TEST(SessionContext, CaFilesCountOnlyWhereThePolicyAsksForACertificate) {
    EXPECT_EQ(ListenerSessionContext(served("ec.crt"), ClientAuth::None, false, cas({"rsa.crt"})),
              ListenerSessionContext(served("ec.crt"), ClientAuth::None, false, cas({})));
}

}  // namespace

// Two listeners with the same id and the same ticket keys, of which one requires a client
// certificate: a ticket issued without one does not resume there, whatever the ids say.
class TicketWithoutCertificate : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // made may go away at the end of SetUp, because the contexts take their own references to
        // the certificate and the key.
        const Made made = MakeCert("localhost");
        X509* cert = made.cert.get();
        EVP_PKEY* key = made.key.get();
        const SessionContextId id{1, 2, 3};
        // Both servers are set up alike, down to the id and the keys, so the verify mode set
        // further down is the only thing that can make them treat a ticket differently.
        for (SslCtxPtr* ctx : {&open, &required}) {
            ctx->reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_use_certificate(ctx->get(), cert);
            SSL_CTX_use_PrivateKey(ctx->get(), key);
            // With no server-side cache, a session can resume only through its ticket.
            SSL_CTX_set_session_cache_mode(ctx->get(), SSL_SESS_CACHE_OFF);
            UseTicketKeys(ctx->get(), &keys);
            UseSessionContext(ctx->get(), id);
        }
        // The callback accepts whatever certificate is presented, so a handshake can fail
        // verification here only because the client sent none.
        SSL_CTX_set_verify(required.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
        // Equal lower and upper bounds pin the client to the one version under test.
        client.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(client.get(), GetParam());
        SSL_CTX_set_max_proto_version(client.get(), GetParam());
    }

    // The caller owns the session in the result and has to free it.
    MemoryHandshake connect(SSL_CTX* server, SSL_SESSION* offered) {
        return RunMemoryHandshake(server, client.get(), offered);
    }

    // Declared before the contexts, so destroyed after them: both servers are given a pointer to
    // it.
    RotatingTicketKeys keys;
    SslCtxPtr open, required, client;
};

TEST_P(TicketWithoutCertificate, FallsBackToAFullHandshakeThatAsksForTheCertificate) {
    // The first two handshakes are the control. Unless the ticket is shown to resume at the server
    // that issued it, a refusal by the other server would prove nothing.
    MemoryHandshake first = connect(open.get(), nullptr);
    ASSERT_TRUE(first.completed);
    ASSERT_TRUE(SSL_SESSION_has_ticket(first.session));
    MemoryHandshake again = connect(open.get(), first.session);
    EXPECT_TRUE(again.completed && again.resumed) << "the ticket resumes where it was issued";

    MemoryHandshake there = connect(required.get(), first.session);
    EXPECT_FALSE(there.resumed);
    EXPECT_FALSE(there.completed) << "a full handshake without a client certificate fails";
    // SSL_SESSION_free ignores null, so a failed handshake that left no session needs no case of
    // its own.
    for (SSL_SESSION* s : {first.session, again.session, there.session}) SSL_SESSION_free(s);
}

INSTANTIATE_TEST_SUITE_P(Versions, TicketWithoutCertificate, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "tls12" : "tls13"; });
