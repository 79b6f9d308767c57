// Tests for peer-certificate pinning on the DER bytes of presented chains.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "tls/openssl.hpp"
#include "tls/pinning.hpp"

using namespace ferri;

namespace {

// A self-signed EC certificate made at test time, as DER.
std::string makeCertDer(const char* cn) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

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

class Pinning : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        leaf = new std::string(makeCertDer("leaf"));
        inter = new std::string(makeCertDer("intermediate"));
        other = new std::string(makeCertDer("other"));
    }
    static inline std::string* leaf;
    static inline std::string* inter;
    static inline std::string* other;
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
        {"intermediate of the chain", {*leaf, *inter}, pins({pem(*inter)}), true},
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
