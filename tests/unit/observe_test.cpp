// Handshake failure reasons, counters summed over threads, logfmt lines, the log writer, the
// metrics request parser and the exposition text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "observe/connlog.hpp"
#include "observe/counters.hpp"
#include "observe/metrics.hpp"

namespace ferri::observe {
namespace {

// Pins down what the daemon reports about itself, by comparing names, counts, log lines and HTTP
// text with exact expected values. sslError packs an OpenSSL error code for the Classify table,
// and sample() builds the log record that the line tests then alter step by step. The request
// tests run in two stages, ParseHttpRequest first and then Respond on its result, while the
// exposition test fills a Scrape by hand and renders it again after each change. The tests pass no
// data to each other, so their order does not matter.
unsigned long sslError(int reason) { return ERR_PACK(ERR_LIB_SSL, 0, reason); }

// Each row pairs the evidence left by a failed handshake with the one reason it must map to. Rows
// that differ in a single flag fix the precedence: an unexpected end of input is PeerClosed, the
// same with the no-data flag is NoData, and with the time limit flag it is Timeout whatever else
// is set.
TEST(Classify, EveryReasonFromWhatOpenSslLeaves) {
    struct Case {
        HandshakeEvidence e;
        Failure want;
    };
    // OpenSSL reports an alert received from the peer as this offset plus the alert number. An
    // unknown_ca alert (48) therefore arrives as reason 1048, which must lead to the same result
    // as a local verification failure of that kind.
    const int alert = SSL_AD_REASON_OFFSET;
    // The evidence is filled by position, so a field added in the middle of HandshakeEvidence
    // shifts the meaning of these rows. After the error code and the verify result come the flags;
    // by the rows below, the third value gives PinMismatch, the fourth PeerClosed, the fifth
    // Timeout, the sixth NotAllowed, the seventh KeyPinMismatch and the eighth NoData. The no-data
    // flag alone proves nothing: with an HTTP request error the result stays NotTls, and with no
    // error and no close it is Other.
    const std::vector<Case> cases = {
        {{sslError(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)}, Failure::NoCertificate},
        {{sslError(alert + TLS13_AD_CERTIFICATE_REQUIRED)}, Failure::NoCertificate},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
         Failure::CertificateUntrusted},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
         Failure::CertificateUntrusted},
        {{sslError(alert + SSL_AD_UNKNOWN_CA)}, Failure::CertificateUntrusted},
        {{sslError(alert + SSL_AD_BAD_CERTIFICATE)}, Failure::CertificateUntrusted},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_CERT_HAS_EXPIRED}, Failure::CertificateExpired},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_CERT_NOT_YET_VALID}, Failure::CertificateExpired},
        {{sslError(alert + SSL_AD_CERTIFICATE_EXPIRED)}, Failure::CertificateExpired},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_CERT_REJECTED, true}, Failure::PinMismatch},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_OK, false, false, false, true}, Failure::NotAllowed},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_OK, false, false, false, false, true},
         Failure::KeyPinMismatch},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_CERT_REVOKED}, Failure::Revoked},
        {{sslError(alert + SSL_AD_CERTIFICATE_REVOKED)}, Failure::Revoked},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_CRL_HAS_EXPIRED}, Failure::CrlExpired},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_UNABLE_TO_GET_CRL}, Failure::CrlExpired},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_HOSTNAME_MISMATCH}, Failure::NameMismatch},
        {{sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), X509_V_ERR_IP_ADDRESS_MISMATCH}, Failure::NameMismatch},
        {{sslError(SSL_R_UNSUPPORTED_PROTOCOL)}, Failure::NoSharedVersion},
        {{sslError(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)}, Failure::NoSharedVersion},
        {{sslError(SSL_R_NO_SHARED_CIPHER)}, Failure::NoSharedCipher},
        {{sslError(SSL_R_NO_SUITABLE_KEY_SHARE)}, Failure::NoSharedCipher},
        {{sslError(SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE)}, Failure::NoSharedCipher},
        {{sslError(SSL_R_NO_APPLICATION_PROTOCOL)}, Failure::NoSharedAlpn},
        {{sslError(SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL)}, Failure::NoSharedAlpn},
        {{sslError(SSL_R_HTTP_REQUEST)}, Failure::NotTls},
        {{sslError(SSL_R_WRONG_VERSION_NUMBER)}, Failure::NotTls},
        {{sslError(SSL_R_UNEXPECTED_EOF_WHILE_READING)}, Failure::PeerClosed},
        {{0, X509_V_OK, false, true}, Failure::PeerClosed},
        // A time limit wins over whatever the cut-off left behind.
        {{sslError(SSL_R_UNEXPECTED_EOF_WHILE_READING), X509_V_OK, false, true, true}, Failure::Timeout},
        // An end or reset before the peer sent anything: a health check, not a failed handshake.
        {{sslError(SSL_R_UNEXPECTED_EOF_WHILE_READING), X509_V_OK, false, false, false, false, false, true},
         Failure::NoData},
        {{0, X509_V_OK, false, true, false, false, false, true}, Failure::NoData},
        {{sslError(SSL_R_UNEXPECTED_EOF_WHILE_READING), X509_V_OK, false, true, true, false, false, true},
         Failure::Timeout},
        {{sslError(SSL_R_HTTP_REQUEST), X509_V_OK, false, false, false, false, false, true}, Failure::NotTls},
        {{0, X509_V_OK, false, false, false, false, false, true}, Failure::Other},
        {{sslError(SSL_R_BAD_SIGNATURE)}, Failure::Other},
        {{ERR_PACK(ERR_LIB_X509, 0, 1)}, Failure::Other},
        {{}, Failure::Other},
    };
    // Names are compared instead of enum values so that a mismatch prints readable text. Two
    // reasons sharing a name would slip through here, which is why NamesAreDistinct checks for
    // that separately. The case number counts rows from 0.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(FailureName(Classify(cases[i].e)), FailureName(cases[i].want)) << "case " << i;
    }
}

// The loop relies on the Failure values running from 0 to kFailures - 1 without gaps. These names
// end up as label values and log fields, so two equal ones would merge two reasons into one.
TEST(Classify, NamesAreDistinct) {
    std::vector<std::string_view> names;
    for (std::size_t f = 0; f < kFailures; ++f) names.push_back(FailureName(static_cast<Failure>(f)));
    // Sorting puts equal names next to each other, which is the only arrangement in which
    // adjacent_find can see a duplicate.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(FailureName(Failure::Timeout), "handshake_timeout");
    EXPECT_EQ(EndName(End::IdleTimeout), "idle_timeout");
    EXPECT_EQ(EndName(End::Stop), "stop");
}

// Four threads count without any lock in the test, so a lost update shows up as a sum below the
// exact expected number.
TEST(Counters, EachThreadCountsInItsOwnBlockAndTheSumSeesAll) {
    // Capacity for two threads: the third and fourth share the last block and must not lose counts.
    Counters counters(2, 2);
    // The loop is long enough for the threads to overlap; with a handful of rounds the first could
    // finish before the last starts, and a shared block would never be contended.
    constexpr int kEach = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable moves on while the
        // threads run. The counters can be captured by reference since they outlive the join
        // below.
        threads.emplace_back([&counters, t] {
            TunnelCounters* c = counters.mine(1);
            for (int i = 0; i < kEach; ++i) {
                Counters::Add(c->bytes[kToBackend], 3);
                Counters::Add(c->ended[static_cast<std::size_t>(End::Backend)]);
            }
            // The same thread now counts for another tunnel, so its block must keep the tunnels
            // apart. Adding the thread number makes the expected total 0 + 1 + 2 + 3 = 6, and a
            // missing thread other than number 0 changes it.
            Counters::Add(counters.mine(0)->accepted, static_cast<uint64_t>(t));
        });
    }
    // The sums are compared only after the join: a sum taken while threads still count could be
    // any value on the way to the final one.
    for (auto& th : threads) th.join();
    const TunnelTotals one = counters.sum(1);
    // Four threads add 3 bytes 100000 times each, which gives 1200000; the ended counter gets one
    // per round and reaches 400000.
    EXPECT_EQ(one.bytes[kToBackend], 4u * 3 * kEach);
    EXPECT_EQ(one.ended[static_cast<std::size_t>(End::Backend)], 4u * kEach);
    EXPECT_EQ(counters.sum(0).accepted, 0u + 1 + 2 + 3);
    // Tunnels are numbered 0 and 1 here, so 2 is the first index out of range. Writers get a null
    // pointer they must check, while readers get totals of zero.
    EXPECT_EQ(counters.mine(2), nullptr);
    EXPECT_EQ(counters.sum(2).accepted, 0u);
}

// Quotes appear for an empty value, a space, an equals sign, a quote, a backslash or a control
// byte, as each of these would make the line ambiguous to split. A colon alone does not need them.
// Bytes outside ASCII are escaped one by one, so the two-byte sequence c3 a9 becomes two hex
// escapes.
TEST(Logfmt, ValuesAreQuotedOnlyWhenNeeded) {
    struct Case {
        std::string value, shown;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:80", "k=127.0.0.1:80"},           {"", "k=\"\""},
        {"<a:1 -> b:2>", "k=\"<a:1 -> b:2>\""},       {"a=b", "k=\"a=b\""},
        {"say \"hi\"\\", "k=\"say \\\"hi\\\"\\\\\""}, {"line\nfeed\ttab", "k=\"line\\nfeed\\ttab\""},
        {"\x01\xc3\xa9", "k=\"\\x01\\xc3\\xa9\""},
    };
    for (const auto& c : cases) {
        std::string line;
        AppendField(line, "k", c.value);
        EXPECT_EQ(line, c.shown);
    }
    // The separating space belongs to the later field: the first field on an empty line gets none,
    // as the table above shows, and the second one does.
    std::string two;
    AppendField(two, "a", "1");
    AppendField(two, "b", "2");
    EXPECT_EQ(two, "a=1 b=2");
}

// The first value checks the epoch with its zero milliseconds written out. The second is the last
// second of a leap day, and its 7 milliseconds must be padded to 007 or the fraction would read as
// 700.
TEST(Logfmt, Rfc3339InUtcWithMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(Rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(Rfc3339(system_clock::time_point{seconds{1709251199} + milliseconds{7}}), "2024-02-29T23:59:59.007Z");
}

// Sets the fields common to the log line tests and leaves end, TLS details, side, reason and error
// at their defaults. The time is 2023-11-14T22:13:20Z, and the duration of 1500042 microseconds
// prints as 1.500042 seconds, so a formatter that drops the zeros after the 5 would be noticed.
LogRecord sample() {
    LogRecord r;
    r.time = std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}};
    r.tunnel = "<127.0.0.1:8443 -> 10.0.0.1:80>";
    r.client = "127.0.0.1:50000";
    r.backend = "10.0.0.1:80";
    r.bytes[kToBackend] = 12;
    r.bytes[kToClient] = 3456;
    r.duration = std::chrono::microseconds{1500042};
    return r;
}

// Whole lines are compared, so field order, spacing and the final newline are all part of the
// contract. One record is reused throughout and keeps what earlier steps set, which also shows
// what each kind of line ignores.
TEST(Logfmt, LinesOfEachEventInTheirFieldOrder) {
    LogRecord r = sample();
    const std::string head = "time=2023-11-14T22:13:20.000Z event=";
    const std::string where = " client=127.0.0.1:50000 backend=10.0.0.1:80";
    // The record never sets end or any TLS field: the line still says end=client, and it has no
    // TLS fields and no error field at all, not even empty ones.
    EXPECT_EQ(FormatConnection(r), head + "conn tunnel=\"<127.0.0.1:8443 -> 10.0.0.1:80>\"" + where +
                                       " bytes_to_backend=12 bytes_to_client=3456 duration=1.500042 end=client\n");

    // The values are given in the order set flag, version, cipher, server name, ALPN, subject. The
    // backend has an empty server name and ALPN, which leave no field behind, and its subject
    // CN=backend is not expected in the line either.
    r.clientTls = {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "example.org", "h2", "CN=alice,O=Example"};
    r.backendTls = {true, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "", "", "CN=backend"};
    r.end = End::Error;
    r.error = "connection reset by peer";
    EXPECT_EQ(FormatConnection(r),
              head + "conn tunnel=\"<127.0.0.1:8443 -> 10.0.0.1:80>\"" + where +
                  " tls_version=TLSv1.3 tls_cipher=TLS_AES_128_GCM_SHA256 sni=example.org alpn=h2"
                  " cert_subject=\"CN=alice,O=Example\" backend_tls_version=TLSv1.2"
                  " backend_tls_cipher=ECDHE-RSA-AES128-GCM-SHA256 bytes_to_backend=12 bytes_to_client=3456"
                  " duration=1.500042 end=error error=\"connection reset by peer\"\n");

    // The TLS details, byte counts, duration and end are still set in the record, yet a handshake
    // line must show none of them. It adds the side and the reason name instead.
    r.side = Side::Backend;
    r.reason = Failure::NameMismatch;
    r.error = "tls: failed to verify certificate: hostname mismatch";
    EXPECT_EQ(FormatHandshakeFailure(r), head + "handshake tunnel=\"<127.0.0.1:8443 -> 10.0.0.1:80>\" side=backend" +
                                             where + " reason=name_mismatch error=\"" + r.error + "\"\n");
    // Side and reason are also still set here, and a dial line must leave them out: it has the
    // tunnel, the two addresses and the error.
    r.error = "connect 10.0.0.1:80: connection refused";
    EXPECT_EQ(FormatDialFailure(r),
              head + "dial tunnel=\"<127.0.0.1:8443 -> 10.0.0.1:80>\"" + where + " error=\"" + r.error + "\"\n");
}

// A value of exactly 256 bytes passes untouched and unquoted, while 257 bytes gives the first 256
// and a count of 1. The marker contains spaces, so a cut value is always quoted even when it is
// all letters.
TEST(Logfmt, PeerValuesAreCutWithAMarker) {
    struct Case {
        std::string value, shown;
    };
    const std::string a256(256, 'a');
    std::string ff256;  // 256 bytes 0xff as the log shows them
    for (int i = 0; i < 256; ++i) ff256 += "\\xff";
    // The count in the marker is the original length minus 256: 300 spaces leave 44 and 1000 bytes
    // leave 744.
    const std::vector<Case> cases = {
        {a256, "k=" + a256},
        {a256 + "b", "k=\"" + a256 + "...[1 bytes cut]\""},
        {std::string(300, ' '), "k=\"" + std::string(256, ' ') + "...[44 bytes cut]\""},
        // The cut comes before escaping: 256 bytes of the value, each shown as its escape.
        {std::string(1000, '\xff'), "k=\"" + ff256 + "...[744 bytes cut]\""},
    };
    for (const auto& c : cases) {
        std::string line;
        AppendPeerField(line, "k", c.value);
        EXPECT_EQ(line, c.shown);
    }
}

// Every field a peer can influence is set to about 240 KiB at once. If just one of them were
// written uncut, the line would exceed the limit many times over.
TEST(Logfmt, NoPeerValueMakesALineLong) {
    LogRecord r = sample();
    const std::string huge(240 * 1024, 'A');
    r.clientTls = {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", huge, huge, "CN=" + huge};
    r.backendTls = {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", huge, huge, ""};
    r.end = End::Error;
    r.error = "tls: " + huge;
    // All three formatters get the same oversized record. The newline check makes sure that
    // cutting a value never costs the line its end, since a lost one would join two records.
    for (const std::string& line : {FormatConnection(r), FormatHandshakeFailure(r), FormatDialFailure(r)}) {
        EXPECT_LT(line.size(), 8u * (kMaxPeerValue + 32)) << line.substr(0, 200);
        EXPECT_EQ(line.back(), '\n');
    }
    const std::string conn = FormatConnection(r);
    std::size_t markers = 0;
    // The searched text includes the closing quote, so it matches a marker only at the end of a
    // quoted value. Each search resumes one byte after the last match, which is enough to avoid
    // finding it again.
    for (std::size_t at = conn.find(" bytes cut]\""); at != std::string::npos;
         at = conn.find(" bytes cut]\"", at + 1)) {
        ++markers;
    }
    EXPECT_EQ(markers, 6u);  // sni, alpn and subject of the client, sni and alpn of the backend, error
    // The limit covers the whole value including its CN= prefix, so 253 letters remain. The value
    // has 3 + 245760 = 245763 bytes, and 245763 - 256 = 245507 are cut.
    EXPECT_NE(conn.find("cert_subject=\"CN=" + std::string(253, 'A') + "...[245507 bytes cut]\""), std::string::npos);
}

// The writer is never started here, so lines stay queued until the test calls flush() itself,
// which makes the overflow predictable.
TEST(LogWriter, DropsAndCountsWhatDoesNotFitThenWritesTheRest) {
    int fds[2];
    // A non-blocking pipe makes the read below return an error instead of hanging the test when
    // nothing was written.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // With room for 10 bytes, the first line of 9 fits and the second would bring the queue to 18,
    // so it is refused as a whole and counted. After the flush the room is free again and the 6
    // bytes of the third line fit.
    LogWriter writer(fds[1], 10);
    EXPECT_TRUE(writer.post("line one\n"));
    EXPECT_FALSE(writer.post("line two\n"));
    EXPECT_EQ(writer.dropped(), 1u);
    writer.flush();
    EXPECT_TRUE(writer.post("three\n"));
    writer.flush();
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    // The dropped line must leave no partial text between the other two. A failed read gives -1,
    // which is turned into an empty string here before it could become a huge length.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "line one\nthree\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(LogWriter, ItsThreadWritesPostedLines) {
    int fds[2];
    // This pipe blocks, unlike the one above, so that read waits for the writer's thread without
    // any sleeping or polling.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto* writer = new LogWriter(fds[1]);  // its thread runs on after the test, as in the daemon
    writer->start();
    writer->post("a=1\n");
    writer->post("b=2\n");
    std::string got;
    char buf[16];
    // The thread may write both lines together or one at a time, so the test collects until it has
    // all 8 bytes. An end of file or an error stops it through the assertion.
    while (got.size() < 8) {
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "a=1\nb=2\n");
}

// An empty host before the colon means the loopback address, so leaving the host out does not
// expose the page on other interfaces. An IPv6 address needs brackets, since in ::1:9108 the port
// could not be told from the last group. The port must be plain digits from 1 to 65535; a sign or
// a trailing letter makes it invalid.
TEST(MetricsEndpoint, AddressAndPort) {
    struct Case {
        std::string text, host;
        int port;  // 0: invalid
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:9108", "127.0.0.1", 9108},
        {":9108", "127.0.0.1", 9108},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"[::1]:9108", "::1", 9108},
        {"localhost:65535", "localhost", 65535},
        {"9108", "", 0},
        {"127.0.0.1:", "", 0},
        {"127.0.0.1:0", "", 0},
        {"127.0.0.1:65536", "", 0},
        {"127.0.0.1:91x", "", 0},
        {"127.0.0.1:+91", "", 0},
        {"::1:9108", "", 0},
        {"[::1]9108", "", 0},
        {"[]:9108", "", 0},
        {"[::1:9108", "", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        auto ep = ParseMetricsEndpoint(c.text);
        if (c.port == 0) {
            EXPECT_FALSE(ep.has_value()) << c.text;
            // EXPECT_FALSE does not end the test, so the error may only be read after checking
            // again that there is one.
            if (!ep) {
                EXPECT_NE(ep.error().message.find(c.text), std::string::npos);
            }
            continue;
        }
        // A fatal assertion, because the lines below dereference the result.
        ASSERT_TRUE(ep.has_value()) << c.text;
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
    }
}

// The status is 0 unless the state is Bad, and then it is the code to answer with. The path is
// filled in for complete requests only and comes without its query.
TEST(HttpRequest, StrictParsingOfTheHead) {
    using S = HttpRequest::State;
    struct Case {
        std::string data;
        S state;
        int status;
        std::string path;
    };
    // A head that ends in bare line feeds counts as incomplete, since only an empty line with CRLF
    // ends it, but a bare line feed inside a finished head is bad. A body is refused by its
    // headers, so a Content-Length of 0 passes and 5 does not. An unknown version number of HTTP
    // gives 505, a protocol that is not HTTP gives 400. The last row never ends its head and must
    // fail with 431 by size instead of asking for more.
    const std::vector<Case> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", S::Complete, 0, "/metrics"},
        {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", S::Complete, 0, "/metrics"},
        {"HEAD /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", S::Complete, 0, "/metrics"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", S::Incomplete, 0, ""},
        {"", S::Incomplete, 0, ""},
        {"GET /metrics HTTP/1.1\n\n", S::Incomplete, 0, ""},
        {"GET  /metrics HTTP/1.1\r\n\r\n", S::Bad, 400, ""},
        {"GET metrics HTTP/1.1\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics\r\n\r\n", S::Bad, 400, ""},
        {"G(T /metrics HTTP/1.1\r\n\r\n", S::Bad, 400, ""},
        {"GET /met\x7frics HTTP/1.1\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics HTTP/2.0\r\n\r\n", S::Bad, 505, ""},
        {"GET /metrics HTTX/1.1\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics HTTP/1.1\r\nNo colon\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics HTTP/1.1\r\nBad Name: x\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics HTTP/1.1\r\nA: b\x01\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics HTTP/1.1\r\nA: b\nc\r\n\r\n", S::Bad, 400, ""},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", S::Bad, 400, ""},
        {"GET /metrics HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", S::Bad, 400, ""},
        {"GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", S::Bad, 414, ""},
        {"GET /metrics HTTP/1.1\r\nA: " + std::string(kMaxRequestHead, 'a'), S::Bad, 431, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HttpRequest r = ParseHttpRequest(cases[i].data);
        EXPECT_EQ(r.state, cases[i].state) << "case " << i;
        EXPECT_EQ(r.status, cases[i].status) << "case " << i;
        EXPECT_EQ(r.path, cases[i].path) << "case " << i;
    }
}

// Covers the step from a parsed request to the full response text, including a request the parser
// found bad, whose status must come through as 505.
TEST(HttpRequest, Responses) {
    // The page is exactly 10 bytes long, which is the Content-Length expected for GET and also for
    // HEAD, where the headers describe the body but none follows.
    const auto page = [] { return std::string("x_total 1\n"); };
    const std::string ok = Respond(ParseHttpRequest("GET /metrics HTTP/1.1\r\n\r\n"), page);
    EXPECT_TRUE(
        ok.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                       "Content-Length: 10\r\nConnection: close\r\n\r\n"))
        << ok;
    EXPECT_TRUE(ok.ends_with("\r\n\r\nx_total 1\n"));
    EXPECT_TRUE(Respond(ParseHttpRequest("HEAD /metrics HTTP/1.1\r\n\r\n"), page)
                    .ends_with("Content-Length: 10\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(Respond(ParseHttpRequest("GET / HTTP/1.1\r\n\r\n"), page).starts_with("HTTP/1.1 404 Not Found\r\n"));
    // The parser accepts POST as well-formed; it is Respond that refuses the method, and the 405
    // has to name the allowed ones.
    const std::string post = Respond(ParseHttpRequest("POST /metrics HTTP/1.1\r\n\r\n"), page);
    EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_NE(post.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_TRUE(Respond(ParseHttpRequest("GET /metrics HTTP/3.0\r\n\r\n"), page).starts_with("HTTP/1.1 505 "));
}

// The two probes always hold opposite values, so an answer taken from the wrong one fails in
// either half of the test.
TEST(HttpRequest, HealthPathsAnswerFromTheirProbeAlone) {
    const auto page = [] { return std::string("x_total 1\n"); };
    bool live = true;
    bool ready = false;
    // The flags are captured by reference, so changing them below changes the next answer without
    // building a new check.
    const HealthCheck health = [&](Probe p) { return p == Probe::Live ? live : ready; };
    const auto get = [&](const char* path) {
        return Respond(ParseHttpRequest(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), page, health);
    };
    EXPECT_TRUE(get("/healthz").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(get("/healthz").ends_with("\r\n\r\nok\n"));
    EXPECT_TRUE(get("/readyz").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    // A query does not change which path is meant, and the body says why the status is 503.
    EXPECT_TRUE(get("/readyz?verbose").ends_with("\r\n\r\nnot ready\n"));
    live = false;
    ready = true;
    EXPECT_TRUE(get("/healthz").starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(get("/readyz").starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(Respond(ParseHttpRequest("HEAD /readyz HTTP/1.1\r\n\r\n"), page, health).ends_with("\r\n\r\n"));
    // Liveness is false at this point, and the metrics page must still be served. The next line
    // shows that paths match exactly: a trailing slash makes an unknown one.
    EXPECT_TRUE(get("/metrics").ends_with("x_total 1\n"));
    EXPECT_TRUE(get("/healthz/").starts_with("HTTP/1.1 404 "));
}

// Fills a few totals, leaves the others at zero, and looks for exact sample lines in the rendered
// text.
TEST(RenderMetrics, FamiliesLabelsAndTheLiveGauge) {
    Scrape s;
    TunnelTotals t;
    t.accepted = 7;
    t.closed = 5;
    t.bytes[kToBackend] = 100;
    t.handshakeFailures[static_cast<std::size_t>(Side::Client)][static_cast<std::size_t>(Failure::NoCertificate)] = 2;
    // The tunnel name holds a quote and a backslash, the characters that would break a label
    // value; both must come out with a backslash in front.
    s.tunnels.emplace_back("<a\"b\\c:1 -> d:2>", t);
    s.process.build = 42;
    const std::string text = RenderMetrics(s);
    const std::string label = "tunnel=\"<a\\\"b\\\\c:1 -> d:2>\"";
    EXPECT_NE(text.find("# TYPE ferrimond_connections_accepted_total counter\n"
                        "ferrimond_connections_accepted_total{" +
                        label + "} 7\n"),
              std::string::npos)
        << text;
    // The gauge has no field of its own in this test: it is accepted minus closed, 7 - 5 = 2.
    EXPECT_NE(text.find("ferrimond_connections_live{" + label + "} 2\n"), std::string::npos);
    EXPECT_NE(
        text.find("ferrimond_handshake_failures_total{" + label + ",side=\"client\",reason=\"no_certificate\"} 2\n"),
        std::string::npos);
    EXPECT_NE(text.find("ferrimond_relayed_bytes_total{" + label + ",direction=\"to_backend\"} 100\n"),
              std::string::npos);
    // Nothing was counted for this end, yet its line must exist with 0, so that a rate can be
    // computed from the first event on.
    EXPECT_NE(text.find("ferrimond_connections_ended_total{" + label + ",end=\"idle_timeout\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("ferrimond_build_info{build=\"42\"} 1\n"), std::string::npos);
    // Clients that went without a byte show once there have been some, on their side only.
    EXPECT_EQ(text.find("no_data"), std::string::npos) << text;
    s.tunnels[0]
        .second.handshakeFailures[static_cast<std::size_t>(Side::Client)][static_cast<std::size_t>(Failure::NoData)] =
        3;
    const std::string withNoData = RenderMetrics(s);
    EXPECT_NE(
        withNoData.find("ferrimond_handshake_failures_total{" + label + ",side=\"client\",reason=\"no_data\"} 3\n"),
        std::string::npos);
    EXPECT_EQ(withNoData.find("side=\"backend\",reason=\"no_data\""), std::string::npos);
    // Without a loaded certificate the family is left out; with one, a gauge per file.
    EXPECT_EQ(text.find("certificate_expiry"), std::string::npos);
    // The pushes come after the first rendering, so the text checked above cannot contain them.
    // Both samples must follow one TYPE line in the order they were added, and the quotes in the
    // file name are escaped like those of a tunnel name.
    s.certificates.push_back({"<x:1 -> y:2>", "listen", "/etc/a \"b\".crt", 1893456000});
    s.certificates.push_back({"<x:1 -> y:2>", "connect", "ca.crt", 1735689600});
    const std::string withCerts = RenderMetrics(s);
    EXPECT_NE(withCerts.find("# TYPE ferrimond_certificate_expiry_timestamp_seconds gauge\n"
                             "ferrimond_certificate_expiry_timestamp_seconds{tunnel=\"<x:1 -> y:2>\",side=\"listen\","
                             "file=\"/etc/a \\\"b\\\".crt\"} 1893456000\n"
                             "ferrimond_certificate_expiry_timestamp_seconds{tunnel=\"<x:1 -> y:2>\",side=\"connect\","
                             "file=\"ca.crt\"} 1735689600\n"),
              std::string::npos)
        << withCerts;
    // Every sample line belongs to the family announced last.
    std::string family;
    std::size_t pos = 0;
    // The walk takes one line per round and relies on the page ending in a newline, as the
    // exposition format requires.
    while (pos < withCerts.size()) {
        const std::size_t eol = withCerts.find('\n', pos);
        const std::string line = withCerts.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.starts_with("# TYPE ")) {
            // The family name starts after the 7 characters of the TYPE prefix and runs to the
            // next space.
            family = line.substr(7, line.find(' ', 7) - 7);
        } else if (!line.starts_with("# HELP ")) {
            // The name must be followed by a brace or a space; a bare prefix test would let a
            // longer name pass as part of a shorter family.
            EXPECT_TRUE(line.starts_with(family + "{") || line.starts_with(family + " ")) << line;
        }
    }
}

}  // namespace
}  // namespace ferri::observe
