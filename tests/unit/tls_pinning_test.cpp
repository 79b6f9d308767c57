// Tests for peer-certificate pinning on the DER bytes of presented chains.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "made_cert.hpp"
#include "tls/openssl.hpp"
#include "tls/pinning.hpp"

using namespace ferri;

namespace {

// PEM text of the bytes with base64 lines of the given width (0: one line).
std::string pem(const std::string& der, size_t width = 64, const char* type = "CERTIFICATE") {
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out = std::string("-----BEGIN ") + type + "-----\n";
    for (size_t i = 0; i < b64.size(); i += width == 0 ? b64.size() : width) {
        out += b64.substr(i, width == 0 ? std::string::npos : width) + "\n";
    }
    return out + "-----END " + type + "-----\n";
}

List<CertItem> pins(std::initializer_list<std::string> pemTexts) {
    List<CertItem> out;
    out.clear();
    for (const auto& t : pemTexts) out.push_back(CertItem{"ca.pem", t});
    return out;
}

// root -> inter -> leaf, a second leaf under the same root, and unrelated self-signed ones.
class Pinning : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static Made rootCa = MakeCert("root", nullptr, true);
        static Made interCa = MakeCert("intermediate", &rootCa, true);
        static Made leafCert = MakeCert("leaf", &interCa);
        static Made sibling = MakeCert("sibling", &rootCa);
        static Made otherCert = MakeCert("other");
        static Made strangerCert = MakeCert("stranger");
        root = &rootCa.der;
        inter = &interCa.der;
        leaf = &leafCert.der;
        sib = &sibling.der;
        other = &otherCert.der;
        stranger = &strangerCert.der;
    }
    static inline const std::string* root;
    static inline const std::string* inter;
    static inline const std::string* leaf;
    static inline const std::string* sib;
    static inline const std::string* other;
    static inline const std::string* stranger;
    static const std::string* garbage() {
        static const std::string bytes = "\x30\x03\x02\x01\x00 not a certificate";
        return &bytes;
    }
};

TEST_F(Pinning, MatchesOnDecodedBytesOnly) {
    struct Case {
        const char* what;
        RawCerts presented;
        List<CertItem> pinList;
        bool pass;
    };
    const Case cases[] = {
        {"same certificate", {*leaf}, pins({pem(*leaf)}), true},
        {"other line wrapping", {*leaf}, pins({pem(*leaf, 76)}), true},
        {"one long line", {*leaf}, pins({pem(*leaf, 0)}), true},
        {"text around the block", {*leaf}, pins({"subject=leaf\n" + pem(*leaf) + "trailer\n"}), true},
        {"block type not looked at", {*leaf}, pins({pem(*leaf, 64, "TRUSTED THING")}), true},
        {"second of several in one file", {*leaf}, pins({pem(*other) + pem(*leaf)}), true},
        {"second file", {*leaf}, pins({pem(*other), pem(*leaf)}), true},
        {"malformed block before the pin",
         {*leaf},
         pins({"-----BEGIN X-----\n!!!!\n-----END X-----\n" + pem(*leaf)}),
         true},
        {"another certificate", {*leaf}, pins({pem(*other)}), false},
        {"empty pin list", {*leaf}, pins({}), false},
        {"absent pin list", {*leaf}, List<CertItem>{}, false},
        {"nothing presented", {}, pins({pem(*leaf)}), false},
        {"a prefix of the pin", {leaf->substr(0, leaf->size() - 1)}, pins({pem(*leaf)}), false},
        {"pin file without PEM", {*leaf}, pins({*leaf}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchesPin(c.presented, c.pinList), c.pass) << c.what;
    }
}

// A certificate after the peer's own counts only when the peer's certificate chains up to it.
TEST_F(Pinning, OtherPresentedCertificatesCountOnlyThroughSignatures) {
    struct Case {
        const char* what;
        RawCerts presented;
        std::string pinned;
        bool pass;
    };
    const Case cases[] = {
        {"issuing intermediate", {*leaf, *inter}, *inter, true},
        {"root the chain ends at", {*leaf, *inter, *root}, *root, true},
        {"root, chain sent out of order", {*leaf, *root, *inter}, *root, true},
        {"root without the intermediate between", {*leaf, *root}, *root, false},
        {"copy after an unrelated self-signed certificate", {*stranger, *other}, *other, false},
        {"copy after a certificate of the same root", {*sib, *inter}, *inter, false},
        {"copy of the leaf after another leaf", {*sib, *leaf}, *leaf, false},
        {"own certificate pinned, anything after it", {*stranger, *garbage()}, *stranger, true},
        {"undecodable bytes in the path", {*leaf, *garbage(), *inter}, *inter, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchesPin(c.presented, pins({pem(c.pinned)})), c.pass) << c.what;
    }
}

TEST_F(Pinning, ChainWalkTakesEachCertificateOnce) {
    EXPECT_TRUE(ChainsUpTo({*leaf}, 0));
    EXPECT_FALSE(ChainsUpTo({}, 0));
    EXPECT_FALSE(ChainsUpTo({*leaf, *inter}, 2));
    // A self-signed certificate issues itself, yet is not a path to anything else.
    EXPECT_FALSE(ChainsUpTo({*root, *root, *inter}, 2));
    // The peer's own certificate must decode: its bytes with one more at the end do not.
    EXPECT_FALSE(ChainsUpTo({*leaf + "x", *inter}, 1));
    EXPECT_TRUE(ChainsUpTo({*leaf, *inter, *root}, 2));
}

TEST_F(Pinning, EachSideReadsItsOwnCaFilesAndReportsItsText) {
    Tunnel t;
    t.Listen.CADatas = pins({pem(*leaf)});
    t.Connect.CADatas = pins({pem(*other)});

    EXPECT_FALSE(verifyClientCert({*leaf}, t));
    const auto client = verifyClientCert({*other}, t);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->message, "Failed to verify client certificate");

    EXPECT_FALSE(verifyServerCert({*other}, t));
    const auto server = verifyServerCert({*leaf}, t);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->message, "Failed to verify server certificate");
}

}  // namespace
