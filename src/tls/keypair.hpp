// Certificate chain + private key pairing from PEM, with legacy encrypted (DEK-Info) keys.
#pragma once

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

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase);

}  // namespace ferri
