// Tests for the ClientHello reader: real hellos from OpenSSL, split every way a network splits
// them, and hand-made faults.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "tls/client_hello.hpp"
#include "tls/openssl.hpp"

using namespace ferri;

namespace {

using Status = ClientHelloParse::Status;
using Bytes = std::vector<uint8_t>;

// The first flight of an OpenSSL client: one handshake record with its ClientHello.
Bytes RealHello(const char* serverName, int maxVersion = TLS1_3_VERSION) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    SslPtr ssl(SSL_new(ctx.get()));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), rbio, wbio);
    if (serverName != nullptr) SSL_set_tlsext_host_name(ssl.get(), serverName);
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(wbio, &data);
    return Bytes(data, data + n);
}

// The same handshake message carried in records of at most `chunk` bytes of body each.
Bytes Rechunk(const Bytes& oneRecord, std::size_t chunk) {
    Bytes out;
    const Bytes msg(oneRecord.begin() + 5, oneRecord.end());
    for (std::size_t at = 0; at < msg.size(); at += chunk) {
        const std::size_t n = std::min(chunk, msg.size() - at);
        out.insert(out.end(), {22, 3, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(at),
                   msg.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

// A ClientHello record built by hand around a list of extensions.
Bytes MadeHello(const Bytes& extensions, bool withExtensionBlock = true) {
    Bytes body = {3, 3};
    body.insert(body.end(), 32, 0xAB);         // random
    body.push_back(0);                         // session id
    body.insert(body.end(), {0, 2, 0x13, 1});  // one cipher suite
    body.insert(body.end(), {1, 0});           // null compression
    if (withExtensionBlock) {
        body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
        body.push_back(static_cast<uint8_t>(extensions.size()));
        body.insert(body.end(), extensions.begin(), extensions.end());
    }
    Bytes msg = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    msg.insert(msg.end(), body.begin(), body.end());
    Bytes rec = {22, 3, 1, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    rec.insert(rec.end(), msg.begin(), msg.end());
    return rec;
}

Bytes SniExtension(const std::vector<std::pair<uint8_t, std::string>>& names) {
    Bytes list;
    for (const auto& [type, name] : names) {
        list.push_back(type);
        list.push_back(static_cast<uint8_t>(name.size() >> 8));
        list.push_back(static_cast<uint8_t>(name.size()));
        list.insert(list.end(), name.begin(), name.end());
    }
    Bytes ext = {0,
                 0,
                 static_cast<uint8_t>((list.size() + 2) >> 8),
                 static_cast<uint8_t>(list.size() + 2),
                 static_cast<uint8_t>(list.size() >> 8),
                 static_cast<uint8_t>(list.size())};
    ext.insert(ext.end(), list.begin(), list.end());
    return ext;
}

ClientHelloParse Parse(const Bytes& b) { return ParseClientHello(b); }

TEST(ClientHello, ReadsTheServerNameOfRealHellosWhateverTheVersion) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        const Bytes hello = RealHello("App.Example.com", version);
        const auto p = Parse(hello);
        ASSERT_EQ(p.status, Status::Complete) << p.reason;
        EXPECT_TRUE(p.hasServerName);
        EXPECT_EQ(p.serverName, "App.Example.com");  // as sent: matching ignores case
        EXPECT_EQ(p.length, hello.size());
    }
    const auto none = Parse(RealHello(nullptr));
    ASSERT_EQ(none.status, Status::Complete);
    EXPECT_FALSE(none.hasServerName);
}

TEST(ClientHello, EveryPrefixIsPartialAndBytesAfterTheHelloAreNotLookedAt) {
    const Bytes hello = RealHello("a.example");
    for (std::size_t n = 0; n < hello.size(); ++n) {
        const Bytes prefix(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(Parse(prefix).status, Status::Partial) << n;
    }
    Bytes more = hello;
    more.insert(more.end(), {23, 3, 3, 0, 1, 0xFF, 0x00});  // early data, then anything
    const auto p = Parse(more);
    ASSERT_EQ(p.status, Status::Complete);
    EXPECT_EQ(p.length, hello.size());
}

TEST(ClientHello, AHelloSpreadOverSeveralRecordsIsPutTogether) {
    const Bytes hello = RealHello("split.example");
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{100}, hello.size() - 6}) {
        const Bytes split = Rechunk(hello, chunk);
        const auto p = Parse(split);
        ASSERT_EQ(p.status, Status::Complete) << chunk << ": " << p.reason;
        EXPECT_EQ(p.serverName, "split.example");
        EXPECT_EQ(p.length, split.size());
        const Bytes cut(split.begin(), split.end() - 1);
        EXPECT_EQ(Parse(cut).status, Status::Partial) << chunk;
    }
    // One byte of body per record needs five of header: past the limit it is refused.
    const Bytes big = Rechunk(MadeHello(Bytes(3000, 0)), 1);
    EXPECT_EQ(Parse(big).status, Status::Malformed);
}

TEST(ClientHello, WhatIsNotATlsHandshakeIsToldFromABrokenHello) {
    const auto str = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    struct Case {
        Bytes in;
        Status want;
    };
    Bytes notHello = RealHello("x.example");
    notHello[5] = 2;  // a ServerHello
    Bytes trailing = MadeHello(SniExtension({{0, "t.example"}}));
    trailing.push_back(0);
    trailing[4] += 1;  // the record claims one byte more than the message
    Bytes wrongBlock = MadeHello(SniExtension({{0, "w.example"}}));
    wrongBlock[5 + 4 + 2 + 32 + 1 + 4 + 2 + 1] ^= 1;  // extension block length
    Bytes otherRecord = Rechunk(RealHello("o.example"), 50);
    otherRecord[5 + 50] = 23;  // the second record is application data
    const Case cases[] = {
        {str("SSH-2.0-OpenSSH_9.2p1\r\n"), Status::NotTls},
        {str("GET / HTTP/1.1\r\n"), Status::NotTls},
        {{0x80, 0x2e, 0x01, 0x00, 0x02}, Status::NotTls},  // SSL 2 style hello
        {{22, 2}, Status::NotTls},
        {{22}, Status::Partial},
        {{22, 3, 1, 0, 0}, Status::Malformed},                 // empty record
        {{22, 3, 1, 0x40, 0x01}, Status::Malformed},           // longer than a record may be
        {{22, 3, 1, 0, 4, 1, 0x01, 0, 0}, Status::Malformed},  // announces more than the limit
        {notHello, Status::Malformed},
        {trailing, Status::Malformed},
        {wrongBlock, Status::Malformed},
        {otherRecord, Status::Malformed},
        {MadeHello(SniExtension({{0, "a.example"}, {0, "b.example"}})), Status::Malformed},
        {MadeHello([&] {
             Bytes twice = SniExtension({{0, "a.example"}});
             const Bytes again = SniExtension({{0, "b.example"}});
             twice.insert(twice.end(), again.begin(), again.end());
             return twice;
         }()),
         Status::Malformed},
        {MadeHello(SniExtension({{0, ""}})), Status::Malformed},
        {MadeHello(SniExtension({{0, std::string("a\0b", 3)}})), Status::Malformed},
        {MadeHello(SniExtension({})), Status::Malformed},
        {MadeHello({0, 0, 0, 9, 0, 7}), Status::Malformed},  // extension longer than the block
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto p = Parse(cases[i].in);
        EXPECT_EQ(p.status, cases[i].want) << "case " << i << ": " << p.reason;
        if (p.status == Status::NotTls || p.status == Status::Malformed) {
            EXPECT_STRNE(p.reason, "") << i;
        }
    }
}

TEST(ClientHello, OtherNameTypesAndExtensionsArePassedOver) {
    const auto p = Parse(MadeHello(SniExtension({{7, "ignored"}, {0, "host.example"}})));
    ASSERT_EQ(p.status, Status::Complete) << p.reason;
    EXPECT_EQ(p.serverName, "host.example");
    const auto bare = Parse(MadeHello({}, false));
    ASSERT_EQ(bare.status, Status::Complete);
    EXPECT_FALSE(bare.hasServerName);
    const auto otherOnly = Parse(MadeHello({0, 16, 0, 3, 0, 1, 'h'}));  // ALPN-typed, not looked into
    ASSERT_EQ(otherOnly.status, Status::Complete);
    EXPECT_FALSE(otherOnly.hasServerName);
}

TEST(ClientHello, TheAlertIsAFatalUnrecognizedName) {
    const auto a = UnrecognizedNameAlert();
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0], 21);   // alert record
    EXPECT_EQ(a[5], 2);    // fatal
    EXPECT_EQ(a[6], 112);  // unrecognized_name
}

}  // namespace
