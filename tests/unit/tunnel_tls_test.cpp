// Tests for the TLS stream over loopback sockets: lazy server handshake shared by both directions,
// buffered data seen by waitReadable and by the task-less idle wait, close_notify on shutdownWrite,
// close during a handshake.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>

#include "tls/openssl.hpp"
#include "tunnel/tls_stream.hpp"

using namespace ferri;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Waits with this token hand back their error code in a tuple instead of throwing. The tests
// cancel timers on purpose, and the operation_aborted that follows would otherwise leave the
// coroutine as an exception.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Takes any callable that writes to a BIO. BIO_get_mem_data only lends a pointer into the BIO's
// own memory, so the bytes are copied into the string before bio is freed on return.
std::string toPem(auto write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Builds a self-signed P-256 certificate in memory and puts both ends' settings into one Tunnel:
// Listen carries the certificate and key for the server, Connect the options for the client.
std::shared_ptr<const Tunnel> makeTunnel() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one minute ago until one hour ahead, so the start of the validity period can't
    // fall after the moment of the handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // The issuer is a copy of the subject, which makes the certificate self-signed. The copy is
    // taken here, so the CN entry has to be added first. The name pointer belongs to cert and is
    // not freed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // The signature covers the fields set above, so signing comes last; a later change to any of
    // them would invalidate it.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    auto t = std::make_shared<Tunnel>();
    CertKeyPair pair;
    pair.CertFile = "server.crt";
    pair.CertPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
    pair.KeyPem = toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    t->Listen.Certs.push_back(pair);
    t->Connect.Addr = "127.0.0.1";
    t->Connect.ConnectTLS = true;
    t->Connect.ServerVerify = "skip";
    return t;
}

struct Pair {
    std::unique_ptr<Stream> server;  // handshake not yet run
    tcp::socket client;              // connected, plain
};

// Port 0 lets the system pick a free port, read back through local_endpoint. Connecting before
// accepting doesn't block, because the listening socket's backlog completes the TCP connection;
// async_accept then collects it. The acceptor closes on return, leaving just the two connected
// ends.
asio::awaitable<Pair> connectPair(std::shared_ptr<ServerTls> tls) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
    co_return Pair{MakeServerStream(std::move(accepted), std::move(tls)), std::move(client)};
}

// Collects up to want bytes and stops early on an error or end of stream. Neither is reported: the
// caller notices through a string that is too short.
asio::awaitable<std::string> readString(Stream& s, size_t want) {
    std::string out;
    char buf[64];
    while (out.size() < want) {
        // The request is capped at what is still missing, so nothing beyond want is taken from the
        // stream. With want = 100 the first read asks for 64 bytes; if it gets them all, the next
        // asks for 36.
        auto [ec, n] = co_await s.readSome(std::span<char>(buf, std::min(sizeof buf, want - out.size())));
        if (ec || n == 0) break;
        out.append(buf, n);
    }
    co_return out;
}

class TlsStreamTest : public ::testing::Test {
  public:
    void SetUp() override {
        tunnel = makeTunnel();
        auto built = BuildServerTls(tunnel, true);
        // A fatal assertion returns from SetUp, so the line below never dereferences a failed
        // result, and the test body is then not run.
        ASSERT_TRUE(built.has_value()) << built.error().message;
        tls = *built;
    }

    // Runs the test body on one loop, as a connection does, bounded in time.
    void runBody(asio::awaitable<void> (*body)(TlsStreamTest&)) {
        asio::io_context io;
        bool finished = false;
        // The flag is set before the rethrow, so a body that throws still counts as finished. The
        // exception leaves through run_for into the test, which reports it separately from a
        // timeout.
        asio::co_spawn(io, body(*this), [&](std::exception_ptr e) {
            finished = true;
            if (e) std::rethrow_exception(e);
        });
        // Returns when the loop runs out of work or after 15 seconds. In both cases a body still
        // suspended leaves finished false.
        io.run_for(15s);
        EXPECT_TRUE(finished) << "the test body did not finish in time";
    }

    // Consumes the socket and returns null when the handshake fails, with the failure already
    // recorded. Callers therefore just test for null and leave.
    asio::awaitable<std::unique_ptr<Stream>> clientOver(tcp::socket socket) {
        auto r = co_await TlsClientHandshake(std::move(socket), tunnel, true);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        co_return r ? std::move(*r) : nullptr;
    }

    // Runs the client's and the server's handshakes together; the client stream, or null.
    asio::awaitable<std::unique_ptr<Stream>> handshakeBoth(Pair& pair) {
        using namespace asio::experimental::awaitable_operators;
        // Each side needs messages from the other to get on, so the two run concurrently; awaiting
        // one before starting the other would hang. Afterwards pair.client is moved from, and the
        // client end is reached through the returned stream.
        auto [client, hs] = co_await (clientOver(std::move(pair.client)) && pair.server->handshake());
        EXPECT_FALSE(hs);
        // The explicit move is needed: client is a structured binding, so co_return would not move
        // it implicitly, and a unique_ptr can't be copied.
        co_return std::move(client);
    }

    std::shared_ptr<const Tunnel> tunnel;
    std::shared_ptr<ServerTls> tls;
};

asio::awaitable<void> bothDirectionsStartTheHandshake(TlsStreamTest& t) {
    using namespace asio::experimental::awaitable_operators;
    auto pair = co_await connectPair(t.tls);
    Stream& server = *pair.server;
    const std::string toClient = "from the server", toServer = "from the client";
    // The server's reader and writer both start before any handshake: one drives it, one waits.
    auto serverSide = [&]() -> asio::awaitable<std::string> {
        auto [r, w] = co_await (readString(server, toServer.size()) &&
                                server.writeAll(std::span<const char>(toClient.data(), toClient.size())));
        EXPECT_FALSE(w);
        co_return r;
    };
    // The coroutine reaches its captures through the lambda object, so both lambdas and the locals
    // they refer to must outlive the co_await below.
    auto clientSide = [&]() -> asio::awaitable<std::string> {
        auto client = co_await t.clientOver(std::move(pair.client));
        if (!client) co_return std::string();
        EXPECT_FALSE(co_await client->writeAll(std::span<const char>(toServer.data(), toServer.size())));
        co_return co_await readString(*client, toClient.size());
    };
    auto [atServer, atClient] = co_await (serverSide() && clientSide());
    EXPECT_EQ(atServer, toServer);
    EXPECT_EQ(atClient, toClient);
}

TEST_F(TlsStreamTest, BothDirectionsStartTheHandshake) { runBody(bothDirectionsStartTheHandshake); }

asio::awaitable<void> waitReadableSeesBufferedBytes(TlsStreamTest& t) {
    using namespace asio::experimental::awaitable_operators;
    auto pair = co_await connectPair(t.tls);
    Stream& server = *pair.server;
    const std::string msg = "abcdef";
    auto connectAndSend = [&]() -> asio::awaitable<std::unique_ptr<Stream>> {
        auto client = co_await t.clientOver(std::move(pair.client));
        if (client) {
            EXPECT_FALSE(co_await client->writeAll(std::span<const char>(msg.data(), msg.size())));
        }
        co_return client;
    };
    // On the server side only waitReadable is running, so it has to carry the handshake itself
    // before it can report the client's bytes.
    auto [client, ready] = co_await (connectAndSend() && server.waitReadable());
    if (!client) co_return;
    EXPECT_FALSE(ready);
    char one;
    // Takes one byte of six, which leaves "bcdef" already decrypted.
    auto [ec, n] = co_await server.readSome(std::span<char>(&one, 1));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 1u);
    // The rest of the record is inside OpenSSL now, not in the socket: the wait must not block.
    asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
    // The first to finish decides the index: 0 for waitReadable, 1 for the timer. A wait that
    // blocks thus fails after 2 seconds with its own message, not at the 15 second limit.
    auto first = co_await (server.waitReadable() || timer.async_wait(kNoThrow));
    EXPECT_EQ(first.index(), 0u) << "waitReadable blocked with bytes buffered";
    EXPECT_EQ(co_await readString(server, 5), "bcdef");
}

TEST_F(TlsStreamTest, WaitReadableSeesBufferedBytes) { runBody(waitReadableSeesBufferedBytes); }

// The task-less wait (idle / whenReadable) as the relay uses it, observed through a timer.
struct Woken {
    explicit Woken(const asio::any_io_executor& ex) : timer(ex) {}
    // Serves as a signal more than a clock: the callback cancels it to resume whoever is waiting
    // in wokenWithin.
    asio::steady_timer timer;
    // Counted rather than flagged, so a test can check that one arm gives exactly one wake.
    int calls = 0;
    std::error_code ec;
};

void arm(Stream& s, const std::shared_ptr<Woken>& w) {
    // The Wakeup holds its own reference, so the Woken outlives a test that reassigns its pointer.
    // The type is erased to shared_ptr<void>, and the callback's cast must name the type stored
    // here.
    s.whenReadable(Wakeup{w,
                          [](std::shared_ptr<void>&& owner, bool, std::error_code ec) {
                              auto w = std::static_pointer_cast<Woken>(std::move(owner));
                              ++w->calls;
                              w->ec = ec;
                              w->timer.cancel();
                          },
                          false});
}

// True once the wake has come, waiting at most `limit` for it.
asio::awaitable<bool> wokenWithin(Woken& w, std::chrono::milliseconds limit) {
    // A wake that came before this call found no pending wait to cancel, so the count is checked
    // first; otherwise the full limit would pass for nothing. Nothing suspends between the check
    // and the wait, so on this single loop no wake slips in between.
    if (w.calls == 0) {
        w.timer.expires_after(limit);
        co_await w.timer.async_wait(kNoThrow);
    }
    // The count decides, not the timer's error code. A Woken that has fired once therefore answers
    // true at once from then on.
    co_return w.calls > 0;
}

asio::awaitable<void> idleWaitWakesForDataNotBefore(TlsStreamTest& t) {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await connectPair(t.tls);
    Stream& server = *pair.server;
    EXPECT_FALSE(server.idle()) << "the handshake still needs a task";
    auto client = co_await t.handshakeBoth(pair);
    if (!client) co_return;
    EXPECT_TRUE(server.idle());

    auto w = std::make_shared<Woken>(ex);
    arm(server, w);
    // The wait stays armed after this check, and the same one must fire for the message sent next.
    EXPECT_FALSE(co_await wokenWithin(*w, 300ms)) << "woken with nothing sent";
    const std::string msg = "abcdef";
    EXPECT_FALSE(co_await client->writeAll(std::span<const char>(msg.data(), msg.size())));
    EXPECT_TRUE(co_await wokenWithin(*w, 5s));
    EXPECT_EQ(w->calls, 1);
    EXPECT_FALSE(w->ec);
    EXPECT_FALSE(server.idle());

    // The rest of the record is inside OpenSSL, not in the socket: neither idle nor a wait for it.
    char one;
    auto [ec, n] = co_await server.readSome(std::span<char>(&one, 1));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(server.idle()) << "idle with bytes buffered";
    // A fresh Woken is needed because the old one has calls == 1, and wokenWithin would return
    // true without testing the new wait.
    w = std::make_shared<Woken>(ex);
    arm(server, w);
    EXPECT_TRUE(co_await wokenWithin(*w, 2s)) << "the wait blocked with bytes buffered";
    // Takes the remaining five bytes, after which nothing is buffered and the stream must count as
    // idle again.
    EXPECT_EQ(co_await readString(server, 5), "bcdef");
    EXPECT_TRUE(server.idle());

    // close_notify wakes the wait; the read then sees a clean end of stream.
    w = std::make_shared<Woken>(ex);
    arm(server, w);
    EXPECT_FALSE(co_await client->shutdownWrite());
    EXPECT_TRUE(co_await wokenWithin(*w, 5s));
    EXPECT_FALSE(w->ec);
    EXPECT_FALSE(server.idle());
    char buf[8];
    auto [ec2, n2] = co_await server.readSome(std::span<char>(buf, sizeof buf));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 0u);
}

TEST_F(TlsStreamTest, IdleWaitWakesForDataNotBefore) { runBody(idleWaitWakesForDataNotBefore); }

// drained() after a read that emptied the socket: a wait then sleeps until the peer sends. Once the
// loop has collected the peer's end of stream along with the next record, the record's short read
// no longer counts as drained, so the end is read rather than waited for.
asio::awaitable<void> drainedOnlyWhileNoEndIsCollected(TlsStreamTest& t) {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await connectPair(t.tls);
    Stream& server = *pair.server;
    auto client = co_await t.handshakeBoth(pair);
    if (!client) co_return;

    const std::string one = "one";
    EXPECT_FALSE(co_await client->writeAll(std::span<const char>(one.data(), one.size())));
    char buf[256];
    auto [ec, n] = co_await server.readSome(std::span<char>(buf, sizeof buf));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, n), one);
    EXPECT_TRUE(server.drained());
    auto w = std::make_shared<Woken>(ex);
    arm(server, w);
    EXPECT_FALSE(co_await wokenWithin(*w, 300ms)) << "woken with nothing sent";

    // The next record, then the end of the stream without close_notify.
    const std::string two = "two";
    EXPECT_FALSE(co_await client->writeAll(std::span<const char>(two.data(), two.size())));
    // Acts on the TCP socket beneath the TLS stream, so the peer gets a FIN but no close_notify.
    client->socket().shutdown(tcp::socket::shutdown_send);
    // This is the wait armed after the first record; it is still pending and wakes for the second.
    EXPECT_TRUE(co_await wokenWithin(*w, 5s));
    // Lets the loop collect the socket's events again, end of stream included.
    asio::steady_timer pause(ex, 50ms);
    co_await pause.async_wait(kNoThrow);
    // Called without co_await, so the loop gets no turn between the pause and this read.
    auto got = server.tryReadSome(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(got.has_value());
    if (!got) co_return;
    EXPECT_EQ(std::string(buf, got->second), two);
    EXPECT_FALSE(server.drained()) << "drained although the end of stream was collected";
    EXPECT_FALSE(server.idle());
    auto [ec2, n2] = co_await server.readSome(std::span<char>(buf, sizeof buf));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 0u);
}

TEST_F(TlsStreamTest, DrainedOnlyWhileNoEndIsCollected) { runBody(drainedOnlyWhileNoEndIsCollected); }

asio::awaitable<void> closeEndsAnIdleWait(TlsStreamTest& t) {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await connectPair(t.tls);
    auto client = co_await t.handshakeBoth(pair);
    if (!client) co_return;
    auto w = std::make_shared<Woken>(ex);
    arm(*pair.server, w);
    // Nothing was sent, so close alone must end the wait, once and with an error. wokenWithin
    // copes with a callback that runs inside close as well as one that runs later.
    pair.server->close();
    EXPECT_TRUE(co_await wokenWithin(*w, 5s));
    EXPECT_EQ(w->calls, 1);
    EXPECT_TRUE(w->ec);
    // A wait started on a closed stream ends at once as well.
    w = std::make_shared<Woken>(ex);
    arm(*pair.server, w);
    EXPECT_TRUE(co_await wokenWithin(*w, 5s));
    EXPECT_TRUE(w->ec);
}

TEST_F(TlsStreamTest, CloseEndsAnIdleWait) { runBody(closeEndsAnIdleWait); }

asio::awaitable<void> shutdownWriteSendsCloseNotifyAndKeepsReading(TlsStreamTest& t) {
    using namespace asio::experimental::awaitable_operators;
    auto pair = co_await connectPair(t.tls);
    Stream& server = *pair.server;
    auto handshake = [&]() -> asio::awaitable<std::unique_ptr<Stream>> {
        co_return co_await t.clientOver(std::move(pair.client));
    };
    // shutdownWrite is the server's first and only operation here, so it must complete the
    // handshake before it can send close_notify.
    auto [client, ended] = co_await (handshake() && server.shutdownWrite());
    EXPECT_FALSE(ended);
    if (!client) co_return;
    char buf[16];
    auto [ec, n] = co_await client->readSome(std::span<char>(buf, sizeof buf));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u) << "a clean end of stream";
    EXPECT_FALSE(client->truncated()) << "ended by close_notify";
    const std::string late = "after the half-close";
    // The server has closed only its sending direction, so client data must still arrive, and the
    // client's own close_notify then ends that direction too.
    EXPECT_FALSE(co_await client->writeAll(std::span<const char>(late.data(), late.size())));
    EXPECT_EQ(co_await readString(server, late.size()), late);
    EXPECT_FALSE(co_await client->shutdownWrite());
    auto [ec2, n2] = co_await server.readSome(std::span<char>(buf, sizeof buf));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 0u);
    EXPECT_FALSE(server.truncated());
}

TEST_F(TlsStreamTest, ShutdownWriteSendsCloseNotifyAndKeepsReading) {
    runBody(shutdownWriteSendsCloseNotifyAndKeepsReading);
}

// A FIN without close_notify ends the stream as well, after the bytes sent before it, but is told
// apart as a truncation; the other direction still works.
asio::awaitable<void> bareFinIsATruncation(TlsStreamTest& t) {
    auto pair = co_await connectPair(t.tls);
    Stream& server = *pair.server;
    auto client = co_await t.handshakeBoth(pair);
    if (!client) co_return;
    const std::string before = "bytes before the cut";
    EXPECT_FALSE(co_await client->writeAll(std::span<const char>(before.data(), before.size())));
    client->socket().shutdown(asio::socket_base::shutdown_send);
    // Asks for exactly the bytes sent, so the end of stream is left for the separate read below.
    EXPECT_EQ(co_await readString(server, before.size()), before);
    char buf[16];
    auto [ec, n] = co_await server.readSome(std::span<char>(buf, sizeof buf));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(server.truncated());
    const std::string answer = "answer after the cut";
    // The FIN closed only the client-to-server direction; the server can still send and the client
    // still read.
    EXPECT_FALSE(co_await server.writeAll(std::span<const char>(answer.data(), answer.size())));
    EXPECT_EQ(co_await readString(*client, answer.size()), answer);
}

TEST_F(TlsStreamTest, BareFinIsATruncation) { runBody(bareFinIsATruncation); }

asio::awaitable<void> closeDuringTheHandshakeEndsBothWaiters(TlsStreamTest& t) {
    using namespace asio::experimental::awaitable_operators;
    auto pair = co_await connectPair(t.tls);
    Stream& server = *pair.server;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto closer = [&]() -> asio::awaitable<bool> {
        // The 200 ms give the reader and the writer time to be suspended in the handshake before
        // the close.
        co_await timer.async_wait(kNoThrow);
        server.close();
        // Closing a second time must be harmless.
        server.close();
        co_return true;
    };
    // The client never says hello: the reader drives the handshake, the writer waits for it.
    const std::string msg = "x";
    // The && completes only when all three have, so a waiter that close failed to wake would hold
    // the body until the 15 second limit. The client socket stays open in pair throughout, so the
    // errors can't come from the peer leaving.
    auto [r, w, closed] =
        co_await (server.waitReadable() && server.writeAll(std::span<const char>(msg.data(), msg.size())) && closer());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(r);
    EXPECT_TRUE(w);
    char buf[4];
    auto [ec, n] = co_await server.readSome(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(ec);
}

TEST_F(TlsStreamTest, CloseDuringTheHandshakeEndsBothWaiters) { runBody(closeDuringTheHandshakeEndsBothWaiters); }

asio::awaitable<void> garbageFailsTheHandshake(TlsStreamTest& t) {
    auto pair = co_await connectPair(t.tls);
    const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // A TLS handshake record starts with byte 0x16, but this text starts with 'G' (0x47), so the
    // server can't take it for a ClientHello.
    co_await asio::async_write(pair.client, asio::buffer(junk), asio::use_awaitable);
    EXPECT_TRUE(co_await pair.server->waitReadable());
    char buf[4];
    // The failure must persist: waitReadable has already reported it, and a later read has to give
    // an error too instead of zero bytes without one.
    auto [ec, n] = co_await pair.server->readSome(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(ec) << "a failed handshake is an error, not an end of stream";
}

TEST_F(TlsStreamTest, GarbageFailsTheHandshake) { runBody(garbageFailsTheHandshake); }

}  // namespace
