// Tests for allow-list entries, SPKI pins and address prefixes: parsing and matching.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "tls/identity.hpp"
#include "tls/openssl.hpp"
#include "tls/peer_policy.hpp"

using namespace ferri;

namespace {

std::string v4(const char* text) {
    unsigned char b[4];
    EXPECT_EQ(inet_pton(AF_INET, text, b), 1);
    return std::string(reinterpret_cast<char*>(b), 4);
}
std::string v6(const char* text) {
    unsigned char b[16];
    EXPECT_EQ(inet_pton(AF_INET6, text, b), 1);
    return std::string(reinterpret_cast<char*>(b), 16);
}

TEST(Identity, EachKindMatchesOnlyWhatItSays) {
    PeerNames names;
    names.commonNames = {"web-1"};
    names.orgUnits = {"Payments", "Ops"};
    names.dns = {"api.Example.com", "*.wild.example.com"};
    names.uris = {"spiffe://prod.example/ns/web/sa/frontend"};
    names.emails = {"svc@example.com"};
    names.ips = {v4("10.1.2.3"), v6("2001:db8::5")};
    struct Case {
        const char* entry;
        bool match;
    };
    const Case cases[] = {
        {"cn:web-1", true},
        {"cn:WEB-1", false},  // case kept
        {"cn:web", false},
        {"CN:web-1", true},  // the kind in any case
        {"ou:Ops", true},
        {"ou:ops", false},
        {"dns:api.example.com", true},  // case-insensitive
        {"dns:API.EXAMPLE.COM", true},
        {"dns:*.example.com", true},
        {"dns:example.com", false},
        {"dns:*.com", false},  // one label only
        {"dns:other.example.com", false},
        {"dns:*.wild.example.com", true},   // the certificate's own wildcard, as written
        {"dns:x.wild.example.com", false},  // a wildcard in the certificate is not expanded
        {"uri:spiffe://prod.example/ns/web/sa/frontend", true},
        {"uri:spiffe://prod.example/ns/web/*", true},
        {"uri:spiffe://prod.example/ns/*", true},
        {"uri:spiffe://prod.example/ns/web/sa/frontend/*", false},  // nothing below it
        {"uri:spiffe://prod.example/ns/we/*", false},
        {"uri:SPIFFE://prod.example/ns/web/sa/frontend", false},
        {"email:svc@example.com", true},
        {"email:other@example.com", false},
        {"ip:10.1.2.3", true},
        {"ip:10.1.0.0/16", true},
        {"ip:10.2.0.0/16", false},
        {"ip:0.0.0.0/0", true},
        {"ip:2001:db8::5", true},
        {"ip:2001:db8::/32", true},
        {"ip:2001:db9::/32", false},
        {"ip:::ffff:10.1.2.3", false},  // no mapping between families in a certificate
    };
    for (const auto& c : cases) {
        auto rule = ParseIdentity(c.entry);
        ASSERT_TRUE(rule) << c.entry << ": " << rule.error().message;
        EXPECT_EQ(Matches(*rule, names), c.match) << c.entry;
    }
    EXPECT_FALSE(MatchesAny({}, names)) << "an empty list admits nobody";
}

TEST(Identity, MalformedEntriesAreRefusedWithoutQuotingThem) {
    const char* bad[] = {"web-1",     "xx:web",         "cn:",           "dns:",         "dns:a.*.example.com",
                         "dns:*",     "dns:*.",         "dns:a..b",      "dns:exa mple", "uri:a*b",
                         "uri:/*",    "ip:10.0.0.0/33", "ip:10.1.0.0/8", "ip:10.0.0/8",  "ip:host",
                         "ip:::/129", "ip:10.0.0.0/",   "ip:10.0.0.0/x", "email:"};
    for (const char* entry : bad) {
        auto rule = ParseIdentity(entry);
        ASSERT_FALSE(rule) << entry;
        const std::string value = std::string(entry).substr(std::string(entry).find(':') + 1);
        if (value.size() > 2) {
            EXPECT_EQ(rule.error().message.find(value), std::string::npos) << rule.error().message;
        }
    }
}

TEST(Identity, NamesComeFromSubjectAndSubjectAltName) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("caf\xc3\xa9"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ops"), -1, -1, 0);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                              "DNS:a.example.com,URI:spiffe://x/y,email:m@example.com,IP:192.0.2.7");
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    const PeerNames n = NamesOf(cert.get());
    EXPECT_EQ(n.commonNames, std::vector<std::string>{"caf\xc3\xa9"});
    EXPECT_EQ(n.orgUnits, std::vector<std::string>{"Ops"});
    EXPECT_EQ(n.dns, std::vector<std::string>{"a.example.com"});
    EXPECT_EQ(n.uris, std::vector<std::string>{"spiffe://x/y"});
    EXPECT_EQ(n.emails, std::vector<std::string>{"m@example.com"});
    EXPECT_EQ(n.ips, std::vector<std::string>{v4("192.0.2.7")});
}

TEST(AddressPrefix, MatchesMappedAddressesAsIpv4) {
    auto lan = ParseAddressPrefix("192.0.2.0/24");
    ASSERT_TRUE(lan);
    EXPECT_TRUE(AddressMatches(*lan, v4("192.0.2.200")));
    EXPECT_TRUE(AddressMatches(*lan, v6("::ffff:192.0.2.200")));
    EXPECT_FALSE(AddressMatches(*lan, v4("192.0.3.1")));
    auto one = ParseAddressPrefix("::1");
    ASSERT_TRUE(one);
    EXPECT_TRUE(AddressMatches(*one, v6("::1")));
    EXPECT_FALSE(AddressMatches(*one, v4("127.0.0.1")));
    EXPECT_FALSE(ParseAddressPrefix(""));
    EXPECT_FALSE(ParseAddressPrefix("192.0.2.1/24"));
}

TEST(SpkiPin, OnlyTheCanonicalBase64OfThirtyTwoBytes) {
    const std::string good = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";  // SHA-256 of nothing
    auto pin = ParseSpkiPin(good);
    ASSERT_TRUE(pin);
    EXPECT_EQ((*pin)[0], 0xe3);
    for (const std::string& bad : {std::string(""), good.substr(1), good + "=", good.substr(0, 43) + "V",
                                   std::string("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF==")}) {
        EXPECT_FALSE(ParseSpkiPin(bad)) << bad;
    }
}

}  // namespace
