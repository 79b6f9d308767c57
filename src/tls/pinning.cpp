// Peer-certificate pinning against the PEM blocks of a side's CA files.
#include "tls/pinning.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tls/keypair.hpp"
#include "tls/openssl.hpp"

namespace ferri {

namespace {

X509Ptr decode(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate are not the certificate that was compared.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

// Whether issuer's key signed subject and issuer's name (and key identifier, when given) is the
// one subject names as its issuer.
bool issuedAndSigned(X509* issuer, X509* subject) {
    if (X509_check_issued(issuer, subject) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(subject, key) == 1;
}

}  // namespace

bool ChainsUpTo(const RawCerts& presented, std::size_t target) {
    if (target == 0) return !presented.empty();
    if (target >= presented.size()) return false;
    std::vector<X509Ptr> certs;
    certs.reserve(presented.size());
    for (const auto der : presented) certs.push_back(decode(der));
    bool ok = false;
    if (certs[0] && certs[target]) {
        // Walks up from the peer's certificate; each presented certificate is used once at most,
        // so a loop of certificates that sign each other ends.
        std::vector<bool> used(certs.size(), false);
        used[0] = true;
        X509* current = certs[0].get();
        for (;;) {
            if (issuedAndSigned(certs[target].get(), current)) {
                ok = true;
                break;
            }
            X509* next = nullptr;
            for (std::size_t i = 1; i < certs.size() && next == nullptr; ++i) {
                if (used[i] || i == target || !certs[i]) continue;
                if (issuedAndSigned(certs[i].get(), current)) {
                    used[i] = true;
                    next = certs[i].get();
                }
            }
            if (next == nullptr) break;
            current = next;
        }
    }
    ERR_clear_error();
    return ok;
}

bool MatchesPin(const RawCerts& presented, const List<CertItem>& pins) {
    for (std::size_t i = 0; i < presented.size(); ++i) {
        for (const auto& pin : pins) {
            PemReader reader(pin.CertPem);
            bool matched = false;
            while (auto block = reader.Next()) {
                if (block->data == presented[i]) {
                    matched = true;
                    break;
                }
            }
            if (matched && ChainsUpTo(presented, i)) return true;
            // The same certificate in a later file chains no better.
            if (matched) break;
        }
    }
    return false;
}

std::optional<Error> verifyClientCert(const RawCerts& presented, const Tunnel& tunnel) {
    if (MatchesPin(presented, tunnel.Listen.CADatas)) return std::nullopt;
    return Error{"Failed to verify client certificate"};
}

std::optional<Error> verifyServerCert(const RawCerts& presented, const Tunnel& tunnel) {
    if (MatchesPin(presented, tunnel.Connect.CADatas)) return std::nullopt;
    return Error{"Failed to verify server certificate"};
}

}  // namespace ferri
