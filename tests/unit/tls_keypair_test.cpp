// Tests of key pair decoding: legacy encrypted keys, key forms, pairing errors, PEM walking.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tls/keypair.hpp"

using namespace ferri;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(FERRI_SOURCE_DIR) + "/tests/unit/fixtures/keypair/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

struct Encrypted {
    const char* key;
    const char* cert;
    const char* mode;
};

class LegacyEncrypted : public ::testing::TestWithParam<Encrypted> {};

// Every cipher decrypts with the right pass phrase and reports exactly the wrong-password text
// (the one the prompt loop reacts to) for a wrong or an empty one.
TEST_P(LegacyEncrypted, RightAndWrongPassPhrase) {
    const auto& p = GetParam();
    const std::string key = fixture(p.key);
    const std::string cert = fixture(p.cert);
    ASSERT_NE(key.find(std::string("DEK-Info: ") + p.mode + ","), std::string::npos);

    auto ok = X509KeyPair(cert, key, "secret");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_TRUE(ok->leaf);
    EXPECT_TRUE(ok->key);
    EXPECT_TRUE(ok->chain.empty());

    for (const char* wrong : {"wrong", ""}) {
        auto bad = X509KeyPair(cert, key, wrong);
        ASSERT_FALSE(bad.has_value()) << "pass phrase '" << wrong << "'";
        EXPECT_EQ(bad.error().message, kPasswordIncorrect);
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, LegacyEncrypted,
                         ::testing::Values(Encrypted{"rsa_des.key", "rsa.crt", "DES-CBC"},
                                           Encrypted{"rsa_des3.key", "rsa.crt", "DES-EDE3-CBC"},
                                           Encrypted{"rsa_aes128.key", "rsa.crt", "AES-128-CBC"},
                                           Encrypted{"rsa_aes192.key", "rsa.crt", "AES-192-CBC"},
                                           Encrypted{"rsa_aes256.key", "rsa.crt", "AES-256-CBC"},
                                           Encrypted{"ec_aes256.key", "ec.crt", "AES-256-CBC"}));

TEST(KeyPair, UnknownModeAndBrokenDekInfo) {
    const std::string key = fixture("rsa_aes128.key");
    const std::string cert = fixture("rsa.crt");
    struct Case {
        std::string from, to, want;
    } cases[] = {
        {"AES-128-CBC", "AES-128-CFB", "x509: unknown encryption mode"},
        {"AES-128-CBC", "aes-128-cbc", "x509: unknown encryption mode"},
        {"AES-128-CBC,", "AES-128-CBC ", "x509: malformed DEK-Info header"},
        {"AES-128-CBC,", "AES-128-CBC,ZZ", "x509: malformed IV in DEK-Info header"},
        {"AES-128-CBC,", "AES-128-CBC,00", "x509: incorrect IV size"},
    };
    for (const auto& c : cases) {
        auto r = X509KeyPair(cert, replaceFirst(key, c.from, c.to), "secret");
        ASSERT_FALSE(r.has_value()) << c.to;
        EXPECT_EQ(r.error().message, c.want) << c.to;
    }
}

// Cuts the base64 body so the ciphertext is no longer whole blocks; that is no password problem.
TEST(KeyPair, TruncatedCiphertextIsNotAPasswordError) {
    const std::string enc = fixture("ec_aes256.key");
    auto block = FirstPemBlock(enc);
    ASSERT_TRUE(block);
    auto dek = PemHeader(block->headers, "DEK-Info");
    ASSERT_TRUE(dek);
    auto r = DecryptLegacyPem(std::string_view(block->data).substr(0, block->data.size() - 3), *dek, "secret");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message, kPasswordIncorrect);
    EXPECT_FALSE(DecryptLegacyPem("", *dek, "secret").has_value());
}

struct Plain {
    const char* name;
    std::string cert;
    std::string key;
    std::string passphrase;
};

TEST(KeyPair, KeyFormsThatPair) {
    const Plain cases[] = {
        {"PKCS#8 RSA", fixture("rsa.crt"), fixture("rsa.key"), ""},
        {"PKCS#1 RSA", fixture("rsa.crt"), fixture("rsa_pkcs1.key"), ""},
        {"SEC1 EC", fixture("ec.crt"), fixture("ec_sec1.key"), ""},
        {"PKCS#8 Ed25519", fixture("ed25519.crt"), fixture("ed25519.key"), ""},
        {"needless pass phrase", fixture("ec.crt"), fixture("ec_sec1.key"), "not used"},
        {"comment lines before BEGIN", fixture("ec.crt"), "made by hand\nkeep safe: yes\n\n" + fixture("ec_sec1.key"),
         ""},
        {"text after the key is ignored", fixture("ec.crt"), fixture("ec_sec1.key") + fixture("rsa_pkcs1.key"), ""},
        {"a malformed block is skipped", fixture("ec.crt"),
         "-----BEGIN EC PRIVATE KEY-----\n!!!!\n-----END EC PRIVATE KEY-----\n" + fixture("ec_sec1.key"), ""},
        {"CRLF line ends", fixture("ec.crt"), replaceFirst(fixture("ec_sec1.key"), "\n", "\r\n"), ""},
    };
    for (const auto& c : cases) {
        auto r = X509KeyPair(c.cert, c.key, c.passphrase);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
        EXPECT_TRUE(r->leaf && r->key) << c.name;
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(r->leaf.get()), r->key.get()), 1) << c.name;
    }
}

TEST(KeyPair, ChainFollowsTheLeafInFileOrder) {
    const std::string certs = fixture("ec.crt") + "\nsome words\n" + fixture("rsa.crt") + fixture("other_ec.crt");
    auto r = X509KeyPair(certs, fixture("ec_sec1.key"), "");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->chain.size(), 2u);
    auto cn = [](X509* x) {
        char buf[64] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
        return std::string(buf);
    };
    EXPECT_EQ(cn(r->leaf.get()), "ec");
    EXPECT_EQ(cn(r->chain[0].get()), "rsa");
    EXPECT_EQ(cn(r->chain[1].get()), "other");
}

// Encrypted PKCS#8 keys take the pass phrase like legacy ones, and a wrong or empty one gives the
// same wrong-password text, so that the prompt loop asks again.
TEST(KeyPair, EncryptedPkcs8RightAndWrongPassPhrase) {
    for (const auto& [key, cert] : {std::pair{"rsa_pkcs8_aes256.key", "rsa.crt"}, {"ec_pkcs8_aes128.key", "ec.crt"}}) {
        const std::string text = fixture(key);
        ASSERT_EQ(text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << key;
        auto ok = X509KeyPair(fixture(cert), text, "secret");
        ASSERT_TRUE(ok.has_value()) << key << ": " << ok.error().message;
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(ok->leaf.get()), ok->key.get()), 1) << key;
        for (const char* wrong : {"wrong", ""}) {
            KeyPairFault fault = KeyPairFault::Certificate;
            auto bad = X509KeyPair(fixture(cert), text, wrong, &fault);
            ASSERT_FALSE(bad.has_value()) << key << " with '" << wrong << "'";
            EXPECT_EQ(bad.error().message, kPasswordIncorrect);
            EXPECT_EQ(fault, KeyPairFault::Key);
        }
    }
    // Decrypted with the right pass phrase, a key of another certificate still fails as a mismatch.
    auto other = X509KeyPair(fixture("other_ec.crt"), fixture("ec_pkcs8_aes128.key"), "secret");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message, "tls: private key does not match the certificate's public key");
    // A block that is no encrypted key structure is not mistaken for a wrong pass phrase.
    auto broken = X509KeyPair(
        fixture("ec.crt"), "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", "x");
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().message, kPasswordIncorrect);
}

TEST(KeyPair, PairingFailures) {
    const Plain cases[] = {
        {"key of another certificate", fixture("other_ec.crt"), fixture("ec_sec1.key"), ""},
        {"key of another type", fixture("rsa.crt"), fixture("ec_sec1.key"), ""},
        {"no PEM in key text", fixture("ec.crt"), "just some text\n", ""},
        {"empty key text", fixture("ec.crt"), "", ""},
        {"no PEM in certificate text", "not a certificate", fixture("ec_sec1.key"), ""},
        {"empty certificate text", "", fixture("ec_sec1.key"), ""},
        {"certificate text holds only a key", fixture("ec_sec1.key"), fixture("ec_sec1.key"), ""},
        {"EC PARAMETERS block first", fixture("ec.crt"), fixture("ec_params_first.key"), ""},
        {"certificate in place of the key", fixture("ec.crt"), fixture("ec.crt"), ""},
        {"garbage in a key block", fixture("ec.crt"),
         "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", ""},
        {"garbage in a certificate block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         fixture("ec_sec1.key"), ""},
    };
    for (const auto& c : cases) {
        auto r = X509KeyPair(c.cert, c.key, c.passphrase);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_FALSE(r.error().message.empty()) << c.name;
        // Messages name the file at fault: the certificate only when the certificate text is bad.
        KeyPairFault fault = KeyPairFault::Certificate;
        (void)X509KeyPair(c.cert, c.key, c.passphrase, &fault);
        const bool certBad = std::string_view(c.name).find("certificate text") != std::string_view::npos ||
                             std::string_view(c.name).find("certificate block") != std::string_view::npos;
        EXPECT_EQ(fault, certBad ? KeyPairFault::Certificate : KeyPairFault::Key) << c.name;
        EXPECT_NE(r.error().message, kPasswordIncorrect) << c.name;
        EXPECT_EQ(r.error().message.rfind("tls: ", 0), 0u) << c.name << ": " << r.error().message;
    }
    EXPECT_EQ(X509KeyPair(fixture("other_ec.crt"), fixture("ec_sec1.key"), "").error().message,
              "tls: private key does not match the certificate's public key");
    EXPECT_EQ(X509KeyPair("", fixture("ec_sec1.key"), "").error().message,
              "tls: failed to find any PEM data in certificate input");
    EXPECT_EQ(X509KeyPair(fixture("ec.crt"), "", "").error().message, "tls: failed to find any PEM data in key input");
}

// A wrong pass phrase that leaves valid padding decrypts to garbage: the pairing rejects that as a
// key of its own accord, without the wrong-password text.
TEST(KeyPair, DecryptedGarbageFailsInThePairing) {
    const std::string key = fixture("ec_aes256.key");
    auto block = FirstPemBlock(key);
    ASSERT_TRUE(block);
    // In CBC a flipped ciphertext byte garbles its own block and flips the same byte of the next
    // one; the first byte of the last plain block is key data, not padding, so the padding holds.
    std::string data = block->data;
    data[data.size() - 32] ^= 0x01;
    ASSERT_TRUE(DecryptLegacyPem(data, *PemHeader(block->headers, "DEK-Info"), "secret").has_value());

    BioPtr out(BIO_new(BIO_s_mem()));
    ASSERT_GT(PEM_write_bio(out.get(), block->type.c_str(), block->headers.c_str(),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<long>(data.size())),
              0);
    char* text = nullptr;
    const long n = BIO_get_mem_data(out.get(), &text);
    auto r = X509KeyPair(fixture("ec.crt"), std::string(text, static_cast<size_t>(n)), "secret");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message, kPasswordIncorrect);
}

TEST(PemWalk, HeadersAndCertificates) {
    EXPECT_EQ(PemHeader("Proc-Type: 4,ENCRYPTED\nDEK-Info:  AES-128-CBC,00FF \n", "DEK-Info"), "AES-128-CBC,00FF");
    EXPECT_FALSE(PemHeader("Proc-Type: 4,ENCRYPTED\n", "DEK-Info"));
    EXPECT_FALSE(PemHeader("", "DEK-Info"));

    EXPECT_EQ(PemCertificates(fixture("ec.crt") + fixture("rsa.crt")).size(), 2u);
    EXPECT_EQ(PemCertificates(fixture("ec_sec1.key")).size(), 0u);
    EXPECT_EQ(PemCertificates("").size(), 0u);
    EXPECT_EQ(
        PemCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + fixture("ec.crt")).size(),
        1u);
}

}  // namespace
