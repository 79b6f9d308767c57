// Tests of the configuration-check logic that needs no network: key slips, enumerated values,
// certificate validity periods and names.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "check/certs.hpp"
#include "check/keys.hpp"
#include "config/enums.hpp"
#include "tls/keypair.hpp"

using namespace ferri;

namespace {

struct Slip {
    const char* json;
    const char* path;  // the one key reported, or "" for none
    const char* suggestion;
    bool misplaced;
};

TEST(ScanKeys, ReportsSlipsAndLeavesOtherKeysAlone) {
    const Slip cases[] = {
        {R"({"tunnels":[{"listen":{"adress":"x"}}]})", "tunnels[0].listen.adress", "address", false},
        {R"({"tunnels":[{"listen":{"client_auth":"x"}}]})", "tunnels[0].listen.client_auth", "client-auth", false},
        {R"({"tunnels":[{"listen":{"ClientAuth":"x"}}]})", "tunnels[0].listen.ClientAuth", "client-auth", false},
        {R"({"tunnels":[{"connect":{"server-veify":"x"}}]})", "tunnels[0].connect.server-veify", "server-verify",
         false},
        {R"({"tunnels":[{"connect":{"timeuot":1}}]})", "tunnels[0].connect.timeuot", "timeout", false},
        {R"({"tunnels":[{"listen":{"cert":"a.pem"}}]})", "tunnels[0].listen.cert", "cert", true},
        {R"({"tunnels":[{},{"listen":{"KEY":"a.pem"}}]})", "tunnels[1].listen.KEY", "key", true},
        {R"({"tunnels":[{"listen":{"certs":[{"cret":"a"}]}}]})", "tunnels[0].listen.certs[0].cret", "cert", false},
        {R"({"tunnels":[{"connect":{"tls":true}, "timeout":5}]})", "tunnels[0].timeout", "timeout", true},
        {R"({"usr":"x"})", "usr", "user", false},
        {R"({"tunnels":[{"lisen":{}}]})", "tunnels[0].lisen", "listen", false},
        {R"({"tunnels":[{"nmae":"web"}]})", "tunnels[0].nmae", "name", false},
        {R"({"tunnels":[{"listen":{"name":"web"}}]})", "tunnels[0].listen.name", "name", true},
        {R"({"tunnels":[{"connect":{"severs":[]}}]})", "tunnels[0].connect.severs", "servers", false},
        {R"({"tunnels":[{"connect":{"health_check":5}}]})", "tunnels[0].connect.health_check", "health-check", false},
        // Known keys in any letter case, keys of other helpers' features and keys far from any known one.
        {R"({"User":"x","drain-timeout":1,"tunnels":[{"Listen":{"ADDRESS":"x","max-connections":1,)"
         R"("handshake-timeout":1,"idle-timeout":1,"accept-proxy":true,"reuse-port":true},)"
         R"("connect":{"proxy-protocol":"v1","tls":true}},{"NAME":"web"}]})",
         "", "", false},
        {R"({"comment":"x","tunnels":[{"listen":{"description":"x","zz":1}}]})", "", "", false},
        {"not json", "", "", false},
    };
    for (const auto& c : cases) {
        const auto got = ScanKeys(c.json);
        if (*c.path == '\0') {
            EXPECT_TRUE(got.empty()) << c.json << ": " << (got.empty() ? "" : got[0].path);
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.json;
        EXPECT_EQ(got[0].path, c.path) << c.json;
        EXPECT_EQ(got[0].suggestion, c.suggestion) << c.json;
        EXPECT_EQ(got[0].misplaced, c.misplaced) << c.json;
    }
    const auto inTunnel = ScanKeys(R"({"tunnels":[{},{"connect":{"adress":"x"}}]})");
    ASSERT_EQ(inTunnel.size(), 1u);
    EXPECT_EQ(inTunnel[0].tunnel, 1);
    EXPECT_EQ(ScanKeys(R"({"usr":"x"})")[0].tunnel, -1);
}

TEST(ScanKeys, GivesWhereEachKeyStartsInFileOrder) {
    // Keys are judged decoded, each time they are written; values of every kind are stepped over.
    const std::string text =
        "{\"tunnels\": [ {\"listen\": {\"port\": [1, {\"adress\": 2}], \"ad\\u0072ess\": \"\\\"x\",\n"
        "  \"adress\": null, \"cert\": true}}], \"usr\": -1.5e3, \"Usr\": {}}";
    const auto got = ScanKeys(text);
    ASSERT_EQ(got.size(), 5u);
    // "ad\u0072ess" is "adress" once decoded; its place is that of its opening quote.
    EXPECT_EQ(got[0].key, "adress");
    EXPECT_EQ(got[0].offset, text.find("\"ad\\u0072ess\""));
    EXPECT_EQ(got[1].key, "adress");
    EXPECT_EQ(got[1].offset, text.find("\"adress\": null"));
    EXPECT_EQ(got[2].key, "cert");
    EXPECT_EQ(got[2].offset, text.find("\"cert\""));
    EXPECT_TRUE(got[2].misplaced);
    EXPECT_EQ(got[3].path, "usr");
    EXPECT_EQ(got[4].path, "Usr");
    EXPECT_EQ(got[4].offset, text.find("\"Usr\""));
    // The key inside a list that holds no records of a known kind is no slip.
    for (const auto& w : got) EXPECT_EQ(w.path.find("port"), std::string::npos);

    // Broken or too deeply nested text gives nothing.
    EXPECT_TRUE(ScanKeys("{\"usr\": 1").empty());
    EXPECT_TRUE(ScanKeys("{\"usr\": 1} x").empty());
    EXPECT_TRUE(ScanKeys("{\"usr\": \"\\u12\"}").empty());
    EXPECT_TRUE(ScanKeys("{\"a\": " + std::string(300, '[') + std::string(300, ']') + ", \"usr\": 1}").empty());
    EXPECT_EQ(ScanKeys("{\"a\": " + std::string(200, '[') + std::string(200, ']') + ", \"usr\": 1}").size(), 1u);
}

TEST(EditDistance, CountsSwapsAsOneAndStopsAboveTheLimit) {
    EXPECT_EQ(EditDistance("address", "address", 2), 0);
    EXPECT_EQ(EditDistance("adress", "address", 2), 1);
    EXPECT_EQ(EditDistance("adderss", "address", 2), 1);
    EXPECT_EQ(EditDistance("adrs", "address", 2), 3);
    EXPECT_EQ(EditDistance("", "tls", 2), 3);
    EXPECT_EQ(EditDistance("port", "ports", 2), 1);
}

TEST(EnumValues, InvalidWordsAreNamedWithTheirAcceptedValues) {
    Tunnel t;
    t.Listen.ClientAuth = " Required ";
    t.Listen.ClientVerify = "CERT";
    t.Connect.ServerVerify = "";
    EXPECT_TRUE(InvalidEnumValues(t).empty());

    t.Listen.ClientAuth = "require";
    t.Listen.ClientVerify = "pin";
    t.Connect.ServerVerify = "none";
    const auto got = InvalidEnumValues(t);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].key, "client-auth");
    EXPECT_EQ(got[0].side, "listen");
    EXPECT_EQ(got[0].value, "require");
    EXPECT_EQ(got[0].accepted, "no, request, any, optional, required");
    EXPECT_EQ(got[1].key, "client-verify");
    EXPECT_EQ(got[2].key, "server-verify");
    EXPECT_EQ(got[2].side, "connect");
    EXPECT_EQ(got[2].accepted, "skip, cert");
}

TEST(EnumValues, PlainlyMeantWordsAreSlipsOfAcceptedOnes) {
    const std::vector<std::string_view> auth{"no", "request", "any", "optional", "required"};
    const std::vector<std::string_view> verify{"cert"};
    const std::vector<std::string_view> server{"skip", "cert"};
    for (const char* v : {"req", "REQUIRE", " requierd ", "requried", "opt", "optinal", "reqest", "anyy", "all"}) {
        EXPECT_TRUE(PlainlyMeant(v, auth)) << v;
    }
    for (const char* v : {"crt", "certs", " Cret", "cer"}) EXPECT_TRUE(PlainlyMeant(v, verify)) << v;
    EXPECT_TRUE(PlainlyMeant("skp", server));
    // Accepted words, the words that mean no check, and words that resemble none.
    for (const char* v : {"", "required", "no", "none", "off", "false", "disabled", "skip", "yes", "mandatory"}) {
        EXPECT_FALSE(PlainlyMeant(v, auth)) << v;
    }
    for (const char* v : {"pin", "none", "skip", "no", "NONE ", "Cert "}) EXPECT_FALSE(PlainlyMeant(v, verify)) << v;
    EXPECT_FALSE(PlainlyMeant("skip", server));

    Tunnel t;
    t.Listen.ClientAuth = "optinal";
    t.Listen.ClientVerify = "pin";
    std::string side;
    const auto err = NearMissError(t, &side);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(side, "listen");
    EXPECT_NE(err->message.find("\"client-auth\" is \"optinal\""), std::string::npos) << err->message;
    EXPECT_NE(err->message.find("no, request, any, optional, required"), std::string::npos) << err->message;
    t.Listen.ClientAuth = "yes";
    EXPECT_FALSE(NearMissError(t).has_value());
    t.Connect.ServerVerify = "crt";
    ASSERT_TRUE(NearMissError(t, &side).has_value());
    EXPECT_EQ(side, "connect");
}

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(FERRI_SOURCE_DIR) + "/tests/unit/fixtures/keypair/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Validity, BeforeDuringNearTheEndAndAfter) {
    auto certs = PemCertificates(fixture("ec.crt"));
    ASSERT_EQ(certs.size(), 1u);
    X509* cert = certs[0].get();
    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &tm), 1);
    const std::time_t begin = timegm(&tm);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm), 1);
    const std::time_t end = timegm(&tm);
    constexpr std::time_t day = 86400;

    EXPECT_EQ(ValidityAt(cert, begin - day, 30).kind, Validity::NotYetValid);
    EXPECT_EQ(ValidityAt(cert, begin + day, 30).kind, Validity::Valid);
    const Validity soon = ValidityAt(cert, end - 10 * day - 60, 30);
    EXPECT_EQ(soon.kind, Validity::ExpiresSoon);
    EXPECT_EQ(soon.daysLeft, 10);
    EXPECT_EQ(ValidityAt(cert, end - 31 * day, 30).kind, Validity::Valid);
    const Validity over = ValidityAt(cert, end + 1, 30);
    EXPECT_EQ(over.kind, Validity::Expired);
    EXPECT_NE(over.notAfter.find("GMT"), std::string::npos) << over.notAfter;
}

TEST(CoversName, SubjectNameOnlyWhereNoAlternativeNames) {
    auto certs = PemCertificates(fixture("ec.crt"));  // CN=ec, no subjectAltName
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_TRUE(CoversName(certs[0].get(), "ec"));
    EXPECT_FALSE(CoversName(certs[0].get(), "localhost"));
    EXPECT_FALSE(CoversName(certs[0].get(), "127.0.0.1"));
}

}  // namespace
