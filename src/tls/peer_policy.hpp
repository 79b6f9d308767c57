// The finer checks of a peer on top of chain verification: an identity allow-list, SPKI key pins and
// certificate revocation lists. Built once per side from its records; immutable afterwards, so every
// handshake on every worker reads it without a lock.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "sys/error.hpp"
#include "tls/identity.hpp"

namespace ferri {

using Sha256 = std::array<unsigned char, 32>;

// The base64 form of 32 bytes, canonical (44 characters, one '='); the error never quotes the text.
Result<Sha256> ParseSpkiPin(std::string_view text);
// SHA-256 of the certificate's DER SubjectPublicKeyInfo.
Sha256 SpkiHash(X509* cert);

struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * p) const { sk_X509_CRL_pop_free(p, X509_CRL_free); }
};
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;

// The CRLs of a file's text: PEM "X509 CRL" blocks, or one DER CRL. Fails when there is none.
Result<CrlStackPtr> ParseCrls(std::string_view text);
// The same CRLs as PEM text, the form the hand-over file carries (DER is not text).
Result<std::string> CrlsAsPem(std::string_view text);

// Why a peer was refused by these checks.
enum class Refusal : uint8_t { None, NotAllowed, KeyPinMismatch };

// One CRL and the issuer key its signature was found good for. A CRL's signature covers the whole
// list (hundreds of KiB for a large CA), so it is checked once per issuer key, not per handshake;
// handshakes on every worker read the cache without a lock.
struct CrlSlot {
    X509_CRL* crl = nullptr;            // owned by PeerPolicy::crls
    mutable std::atomic<int> state{0};  // 0 nothing cached, 1 being written, 2 key holds a good issuer key
    mutable Sha256 key{};               // SHA-256 of that issuer's SubjectPublicKeyInfo
};

struct PeerPolicy {
    std::optional<std::vector<IdentityRule>> allow;  // set: the leaf must match one
    std::optional<std::vector<Sha256>> pins;         // set: a key of the leaf or the verified chain must have one
    CrlStackPtr crls;                                // set: every certificate of the chain is checked
    std::vector<std::unique_ptr<CrlSlot>> crlSlots;  // one per entry of crls
    bool empty() const { return !allow && !pins && !crls; }
};

// The policy of a side from its records; the texts were checked when the configuration was read,
// so an entry that does not parse here is an error of the caller.
Result<std::shared_ptr<const PeerPolicy>> BuildPeerPolicy(const std::optional<List<std::string>>& allow,
                                                          const std::optional<List<std::string>>& pins,
                                                          const std::optional<List<CertItem>>& crls);

// Checks every certificate of a verified chain but a self-signed trust anchor against the policy's
// CRLs: a list of its issuer, signed by the issuer's key (which, where it states key usages, allows
// signing CRLs), current, not naming it. Returns X509_V_OK, or the verification error
// (X509_V_ERR_CERT_REVOKED, X509_V_ERR_CRL_HAS_EXPIRED, X509_V_ERR_CRL_NOT_YET_VALID,
// X509_V_ERR_UNABLE_TO_GET_CRL when no good list of the issuer is there) with the failing depth.
long CheckRevocation(STACK_OF(X509) * chain, const PeerPolicy& policy, int& depth);

// The allow-list and key pins against a certificate check's outcome: the leaf, and the chain that
// verification built (verified false: the leaf alone, as presented certificates prove nothing).
Refusal CheckPeerPolicy(X509_STORE_CTX* sctx, const PeerPolicy& policy, bool verified);

// A connection's refusal, kept with its SSL (no allocation) for the handshake's failure reason.
void SetRefusal(SSL* ssl, Refusal r);
Refusal RefusalOf(const SSL* ssl);

}  // namespace ferri
