// Certificate chain + private key pairing from PEM, with encrypted keys (legacy DEK-Info and PKCS#8).
#include "tls/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>

namespace ferri {

namespace {

// Turns PEM text into OpenSSL certificates and keys. X509KeyPair rewrites the first key block as
// plain PEM, through DecryptLegacyPem or decryptPkcs8 when it is encrypted, then collects the
// certificates, parses the key with parseKey and compares it with the leaf's public key. PemReader
// does the block splitting for the pairing as well as for PemCertificates and EarliestNotAfter.
// Two pieces of state outlive a call: the cipher table, filled once per process, and OpenSSL's
// per-thread error queue, which keyError empties on failure.
constexpr std::string_view kSpace = " \t\r\n\v\f";

// The result is a view into s and lives no longer than the text behind it; text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Buffers that OpenSSL allocates itself, such as the three outputs of PEM_read_bio, must go back
// through OPENSSL_free rather than free or delete.
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// The ciphers a DEK-Info header may name. Single DES lives only in OpenSSL's legacy provider;
// loading that into the default library context would offer legacy algorithms to TLS as well,
// so the ciphers are fetched from a private context holding the legacy and default providers.
struct LegacyCipher {
    std::string_view name;
    // Null means the name is known but no provider offers the cipher; DecryptLegacyPem reports
    // that apart from an unknown name.
    EVP_CIPHER* cipher = nullptr;
};

struct CipherTable {
    // These spellings are compared exactly, case included, with the part of DEK-Info before the
    // comma.
    std::array<LegacyCipher, 5> ciphers{
        {{"DES-CBC"}, {"DES-EDE3-CBC"}, {"AES-128-CBC"}, {"AES-192-CBC"}, {"AES-256-CBC"}}};
};

// call_once makes concurrent first callers wait until the table is full. After that it is only
// read, so callers may use the reference without a lock.
const CipherTable& cipherTable() {
    static CipherTable table;
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        // Loading a provider explicitly switches off OpenSSL's automatic loading of the default
        // one, so both have to be named here.
        if (ctx != nullptr) {
            // Either provider may be missing; the ciphers that cannot be fetched stay null.
            OSSL_PROVIDER_load(ctx, "default");
            OSSL_PROVIDER_load(ctx, "legacy");
        }
        for (auto& c : table.ciphers) {
            c.cipher = EVP_CIPHER_fetch(ctx, std::string(c.name).c_str(), nullptr);
        }
        // A cipher that could not be fetched leaves entries in the error queue, which a later
        // OpenSSL call on this thread could mistake for its own.
        ERR_clear_error();
        // The context and the ciphers live as long as the process.
    });
    return table;
}

// The queue is emptied because SSL_get_error consults it: a leftover entry from key handling could
// make a later TLS operation on this thread look failed.
Error keyError(std::string message) {
    ERR_clear_error();
    return Error{std::move(message)};
}

// Strict hexadecimal decoding of the IV ("0A1b..", no separators).
std::optional<std::string> fromHex(std::string_view hex) {
    // Two digits make one byte, so an odd count cannot be decoded; 16 digits give the 8 bytes of a
    // DES IV, 32 the 16 bytes of an AES one.
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    size_t len = 0;
    // The view is copied into a string because OpenSSL expects a terminating NUL; the '\0'
    // argument says that no separator stands between the bytes.
    if (OPENSSL_hexstr2buf_ex(reinterpret_cast<unsigned char*>(out.data()), out.size(), &len, std::string(hex).c_str(),
                              '\0') != 1 ||
        len != out.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

// Failure is reported as an empty string. X509KeyPair hands that on to parseKey, which then finds
// no PEM block and returns an error.
std::string pemEncode(const std::string& type, const std::string& headers, std::string_view data) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) return {};
    if (PEM_write_bio(out.get(), type.c_str(), headers.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<long>(data.size())) <= 0) {
        ERR_clear_error();
        return {};
    }
    char* p = nullptr;
    const long n = BIO_get_mem_data(out.get(), &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// OpenSSL's PEM readers prompt on the terminal when no callback is given; keys never get a pass
// phrase this way, so an encrypted PKCS#8 key simply fails to parse.
int noPassphrase(char*, int, int, void*) { return -1; }

// The size test comes first, since the subtraction would wrap around for a text shorter than the
// tail.
bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The first block is classified before OpenSSL parses it, because PEM_read_bio_PrivateKey passes
// over blocks of other types and could not say that, for example, a certificate was given instead.
Result<PkeyPtr> parseKey(std::string_view keyText) {
    auto block = FirstPemBlock(keyText);
    if (!block) return Err(keyError("tls: failed to find any PEM data in key input"));
    if (block->type == "CERTIFICATE") {
        return Err(keyError("tls: the key input holds a certificate where the private key should be"));
    }
    // The leading space in the suffix admits "RSA PRIVATE KEY" or "EC PRIVATE KEY" but not a word
    // that merely ends in the same letters; the bare PKCS#8 name therefore needs its own test.
    if (block->type != "PRIVATE KEY" && !endsWith(block->type, " PRIVATE KEY")) {
        return Err(keyError("tls: the first PEM block of the key input is \"" + block->type + "\", not a private key"));
    }
    // The memory BIO reads keyText in place without copying it, so the text must stay alive until
    // the key is parsed.
    BioPtr in(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    if (!in) return Err(keyError("tls: out of memory"));
    PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
    if (!key) return Err(keyError("tls: failed to parse private key"));
    return key;
}

// An encrypted PKCS#8 key (RFC 5958 EncryptedPrivateKeyInfo, what "openssl genpkey -aes256" and
// "openssl pkcs8 -topk8" write) as a plain "PRIVATE KEY" block. Whatever makes decryption fail once
// the structure has parsed is taken for a wrong pass phrase, as for a legacy key: with PBES2 a wrong
// pass phrase shows as bad padding or, rarely, as bytes that do not decode.
Result<std::string> decryptPkcs8(std::string_view der, std::string_view passphrase) {
    // d2i_X509_SIG moves the pointer it is given past the bytes it has read, hence the separate
    // variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            X509_SIG_free);
    if (!sig) return Err(keyError("tls: failed to parse encrypted private key"));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())), PKCS8_PRIV_KEY_INFO_free);
    if (!info) return Err(keyError(std::string(kPasswordIncorrect)));
    PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) return Err(keyError(std::string(kPasswordIncorrect)));
    // With a null output pointer OpenSSL allocates the buffer itself. It holds the key in the
    // clear, so it is released below with OPENSSL_clear_free, which wipes it first.
    unsigned char* out = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    if (len <= 0) return Err(keyError("tls: failed to encode the decrypted private key"));
    std::string plain(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
    OPENSSL_clear_free(out, static_cast<size_t>(len));
    ERR_clear_error();
    return plain;
}

}  // namespace

// The BIO refers to the caller's text, which must outlive the reader. BIO_new_mem_buf takes an int
// length, so a longer text leaves bio_ null and Next then returns nothing.
PemReader::PemReader(std::string_view text)
    : bio_(text.size() <= INT_MAX ? BIO_new_mem_buf(text.data(), static_cast<int>(text.size())) : nullptr) {}

// Each call resumes where the last one stopped. An empty result ends the walk, whether the input
// is used up, no further BEGIN line exists or the reader is stuck.
std::optional<PemBlock> PemReader::Next() {
    if (!bio_) return std::nullopt;
    for (;;) {
        // The unread byte count is kept so that a failed read can be checked for progress; without
        // that check a read that consumes nothing would loop forever.
        const size_t before = BIO_ctrl_pending(bio_.get());
        if (before == 0) return std::nullopt;
        // Emptied before the read, so that the error examined after it belongs to this read.
        ERR_clear_error();
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        const int ok = PEM_read_bio(bio_.get(), &name, &header, &data, &len);
        // Ownership is taken before the result is looked at, so the buffers are freed on the
        // return as well as on another round of the loop.
        std::unique_ptr<char, OpenSslFree> n(name), h(header);
        std::unique_ptr<unsigned char, OpenSslFree> d(data);
        if (ok == 1) {
            ERR_clear_error();
            PemBlock b;
            b.type = name != nullptr ? name : "";
            b.headers = header != nullptr ? header : "";
            if (data != nullptr && len > 0)
                b.data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
            return b;
        }
        const unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        // No start line means that the rest of the text holds no further block, which is the
        // normal end and not a malformed block.
        if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) return std::nullopt;
        // A malformed block: look for the next one after it, as long as the reader moves on.
        if (BIO_ctrl_pending(bio_.get()) >= before) return std::nullopt;
    }
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) { return PemReader(text).Next(); }

// The first line with the key wins, and the name is compared with its case. From "Proc-Type:
// 4,ENCRYPTED" followed by "DEK-Info: DES-CBC,0A1B" the key "DEK-Info" yields "DES-CBC,0A1B".
std::optional<std::string> PemHeader(std::string_view headers, std::string_view key) {
    while (!headers.empty()) {
        const auto eol = headers.find('\n');
        const std::string_view line = headers.substr(0, eol);
        headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 1);
        const auto colon = line.find(':');
        // A line without a colon, such as an empty one, is passed over and does not end the
        // search.
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) == key) return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// The checks run from the header to the data: cipher name, IV, data length, and only then key
// derivation and decryption. A wrong pass phrase shows up in the last step, as bad padding.
Result<std::string> DecryptLegacyPem(std::string_view data, std::string_view dekInfo, std::string_view passphrase) {
    const auto comma = dekInfo.find(',');
    if (comma == std::string_view::npos) return Err(keyError("x509: malformed DEK-Info header"));
    const std::string_view mode = trim(dekInfo.substr(0, comma));
    const EVP_CIPHER* cipher = nullptr;
    bool known = false;
    for (const auto& c : cipherTable().ciphers) {
        if (c.name == mode) {
            known = true;
            cipher = c.cipher;
        }
    }
    if (!known) return Err(keyError("x509: unknown encryption mode"));
    if (cipher == nullptr) {
        return Err(keyError("x509: cipher " + std::string(mode) + " is not available in this OpenSSL installation"));
    }

    const auto iv = fromHex(trim(dekInfo.substr(comma + 1)));
    if (!iv) return Err(keyError("x509: malformed IV in DEK-Info header"));
    const int blockSize = EVP_CIPHER_get_block_size(cipher);
    // The key derivation reads PKCS5_SALT_LEN (8) bytes of the IV as its salt, so a shorter IV
    // would be read past its end.
    if (iv->size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) || iv->size() < PKCS5_SALT_LEN) {
        return Err(keyError("x509: incorrect IV size"));
    }
    // The OpenSSL calls take int lengths; the margin of 64 also leaves room for the extra block of
    // the output buffer.
    if (data.size() > INT_MAX - 64) return Err(keyError("x509: encrypted PEM data is too large"));
    // With AES and its 16-byte blocks, 48 bytes pass and 50 are refused here, before they could be
    // reported as a wrong pass phrase.
    if (data.empty() || data.size() % static_cast<size_t>(blockSize) != 0) {
        return Err(keyError("x509: encrypted PEM data is not a whole number of cipher blocks"));
    }

    // The OpenSSL key derivation: MD5, one iteration, the first 8 bytes of the IV as salt.
    unsigned char key[EVP_MAX_KEY_LENGTH];
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv->data());
    // No IV is asked for (the final null), because the one in the header is used for decryption.
    if (EVP_BytesToKey(cipher, EVP_md5(), ivBytes, reinterpret_cast<const unsigned char*>(passphrase.data()),
                       static_cast<int>(passphrase.size()), 1, key, nullptr) <= 0) {
        return Err(keyError("x509: key derivation failed"));
    }

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // EVP_DecryptUpdate may write up to one block more than its input, so the buffer is a block
    // larger than the data.
    std::string out(data.size() + static_cast<size_t>(blockSize), '\0');
    int n = 0;
    int last = 0;
    const bool setup = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, key, ivBytes, nullptr) == 1;
    // The context has its own copy of the key by now, so this one is wiped before the setup result
    // is tested, which covers the failure path too.
    OPENSSL_cleanse(key, sizeof key);
    if (!setup) return Err(keyError("x509: cipher setup failed"));
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return Err(keyError("x509: decryption failed"));
    }
    // With whole blocks of input the final step fails only on bad padding, which is what a wrong
    // pass phrase leaves behind.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return Err(keyError(std::string(kPasswordIncorrect)));
    }
    // The padding is cut off. For 48 bytes of AES data with 5 bytes of padding, the update yields
    // 32 bytes and the final step 11, leaving 43.
    out.resize(static_cast<size_t>(n + last));
    return out;
}

// Unlike X509KeyPair, which fails on a certificate it cannot parse, this drops the bad block and
// goes on with the next.
std::vector<X509Ptr> PemCertificates(std::string_view text) {
    std::vector<X509Ptr> out;
    PemReader reader(text);
    while (auto b = reader.Next()) {
        if (b->type != "CERTIFICATE" || !b->headers.empty()) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b->data.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b->data.size())));
        if (cert) out.push_back(std::move(cert));
    }
    ERR_clear_error();
    return out;
}

std::optional<int64_t> EarliestNotAfter(std::string_view text) {
    std::optional<int64_t> earliest;
    for (const auto& cert : PemCertificates(text)) {
        std::tm tm{};
        // A certificate whose end date cannot be converted does not take part in the minimum.
        if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) continue;
        // The fields are in UTC, so timegm is used; mktime would shift the result by the local
        // time zone.
        const int64_t at = static_cast<int64_t>(timegm(&tm));
        if (!earliest || at < *earliest) earliest = at;
    }
    ERR_clear_error();
    return earliest;
}

// The key is decrypted before the certificates are read, so a wrong pass phrase is reported even
// if the certificate input is bad too.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                            KeyPairFault* fault) {
    ERR_clear_error();
    KeyPairFault ignored;
    KeyPairFault& blame = fault != nullptr ? *fault : ignored;
    // The key is blamed by default and the certificate branches change that before they return.
    // After a success the value stays at Key and means nothing.
    blame = KeyPairFault::Key;

    // The key text handed to the pairing: the first block, decrypted when it carries DEK-Info or
    // is an encrypted PKCS#8 block.
    std::string keyText;
    if (auto block = FirstPemBlock(keyPem)) {
        if (auto dek = PemHeader(block->headers, "DEK-Info")) {
            auto plain = DecryptLegacyPem(block->data, *dek, passphrase);
            if (!plain) return Err(plain.error());
            // The block is written without its old headers; with DEK-Info still in place the
            // parser would try to decrypt it again.
            keyText = pemEncode(block->type, "", *plain);
            OPENSSL_cleanse(plain->data(), plain->size());
        } else if (block->type == "ENCRYPTED PRIVATE KEY") {
            auto plain = decryptPkcs8(block->data, passphrase);
            OPENSSL_cleanse(block->data.data(), block->data.size());
            if (!plain) return Err(plain.error());
            keyText = pemEncode("PRIVATE KEY", "", *plain);
            OPENSSL_cleanse(plain->data(), plain->size());
        } else {
            // Writing out the first block alone keeps parseKey from going on to a later key in the
            // same input.
            keyText = pemEncode(block->type, block->headers, block->data);
        }
        OPENSSL_cleanse(block->data.data(), block->data.size());
    }

    KeyPair pair;
    // Counts blocks of any type, to tell input without PEM data from input that has blocks but no
    // certificate.
    size_t blocks = 0;
    PemReader reader(certPem);
    while (auto b = reader.Next()) {
        ++blocks;
        if (b->type != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b->data.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b->data.size())));
        // The number in the message counts certificates from 0: after a leaf and one chain
        // certificate, the next failure is reported as certificate 2.
        if (!cert) {
            blame = KeyPairFault::Certificate;
            return Err(keyError("tls: failed to parse certificate " +
                                std::to_string(pair.chain.size() + (pair.leaf ? 1 : 0)) + " of the certificate input"));
        }
        if (!pair.leaf) {
            pair.leaf = std::move(cert);
        } else {
            pair.chain.push_back(std::move(cert));
        }
    }
    if (!pair.leaf) {
        blame = KeyPairFault::Certificate;
        return Err(keyError(blocks == 0 ? "tls: failed to find any PEM data in certificate input"
                                        : "tls: failed to find a CERTIFICATE PEM block in certificate input"));
    }

    auto key = parseKey(keyText);
    // Wiped before the result is tested, so the key text does not linger after a parse failure
    // either.
    OPENSSL_cleanse(keyText.data(), keyText.size());
    if (!key) return Err(key.error());

    EVP_PKEY* pub = X509_get0_pubkey(pair.leaf.get());
    if (pub == nullptr) {
        blame = KeyPairFault::Certificate;
        return Err(keyError("tls: failed to read the public key of the certificate"));
    }
    // EVP_PKEY_eq has more outcomes than equal and different: -1 stands for different key types
    // and -2, caught by the default, for an unsupported comparison.
    switch (EVP_PKEY_eq(pub, key->get())) {
        case 1:
            break;
        case 0:
            return Err(keyError("tls: private key does not match the certificate's public key"));
        case -1:
            return Err(keyError("tls: private key type does not match the certificate's public key type"));
        default:
            return Err(keyError("tls: cannot compare the private key with the certificate's public key"));
    }
    pair.key = std::move(*key);
    ERR_clear_error();
    return pair;
}

}  // namespace ferri
