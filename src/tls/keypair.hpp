// Certificate chain + private key pairing from PEM, with encrypted keys (legacy DEK-Info and PKCS#8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "tls/openssl.hpp"

namespace ferri {

struct KeyPair {
    X509Ptr leaf;                // the first certificate
    std::vector<X509Ptr> chain;  // the certificates after it, in file order
    PkeyPtr key;                 // belongs to leaf
};

// The error text of an encrypted key (legacy or PKCS#8) whose pass phrase is wrong; credential loading asks
// for another pass phrase on exactly this text.
inline constexpr std::string_view kPasswordIncorrect = "x509: decryption password incorrect";

// Which input a failed pairing is to be blamed on, so that a message can name the right file.
enum class KeyPairFault { Certificate, Key };

// Pairs the first certificate of certPem with the private key of keyPem, decrypting a legacy
// (DEK-Info) or PKCS#8 ("ENCRYPTED PRIVATE KEY") key with the pass phrase. On failure, fault (when
// given) tells which of the two inputs is at fault.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                            KeyPairFault* fault = nullptr);

// One PEM block: its type (the word after BEGIN), its raw header lines and its decoded bytes.
struct PemBlock {
    std::string type;
    std::string headers;
    std::string data;
};

// Walks the PEM blocks of a text in order; text outside blocks and malformed blocks are skipped.
class PemReader {
  public:
    explicit PemReader(std::string_view text);
    std::optional<PemBlock> Next();

  private:
    BioPtr bio_;
};

// The first well-formed PEM block of text, if any.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// The value of the header named key ("DEK-Info"), trimmed, if the header lines hold it.
std::optional<std::string> PemHeader(std::string_view headers, std::string_view key);

// Decrypts the bytes of a legacy encrypted block (RFC 1423, as OpenSSL writes traditional
// encrypted keys) with the cipher and IV named by the DEK-Info value.
Result<std::string> DecryptLegacyPem(std::string_view data, std::string_view dekInfo, std::string_view passphrase);

// Every certificate block of text that parses, in order; blocks of other types, blocks with
// headers and blocks that do not parse are skipped (the way a CA pool takes certificates in).
std::vector<X509Ptr> PemCertificates(std::string_view text);

// The earliest end of validity among the certificates of text, in seconds since the epoch; none
// without a certificate.
std::optional<int64_t> EarliestNotAfter(std::string_view text);

}  // namespace ferri
