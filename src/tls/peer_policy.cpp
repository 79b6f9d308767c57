// Allow-lists, SPKI pins and CRLs of a tunnel side.
#include "tls/peer_policy.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "tls/openssl.hpp"

namespace ferri {

namespace {

// Builds a peer policy from configured text and applies it to the certificates of a connection.
// BuildPeerPolicy turns the entries into rules, hashes and CRLs; CheckPeerPolicy then tests pins
// and names, and CheckRevocation walks the chain against the lists. The policy is shared as const,
// and what changes afterwards is the per-CRL cache of a verified issuer key, guarded by an atomic
// state. SetRefusal and RefusalOf keep the verdict on the SSL object in the ex-data slot whose
// index is allocated here once.
int refusalIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

Result<Sha256> ParseSpkiPin(std::string_view text) {
    Sha256 out{};
    // 32 bytes make 11 base64 groups, the last one padded with "=", hence 44 characters.
    if (text.size() != 44) return Err(Error{"not the base64 form of a 32-byte SHA-256 hash"});
    // EVP_DecodeBlock counts padding as zero bytes and writes 11 full groups, so it returns 33 and
    // needs one byte more than the hash.
    unsigned char raw[33];
    if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) {
        return Err(Error{"not the base64 form of a 32-byte SHA-256 hash"});
    }
    std::memcpy(out.data(), raw, out.size());
    // Only the canonical form: the same 32 bytes encoded again give the same text.
    unsigned char again[45];
    // The character before the "=" carries two bits that decoding drops, so without this
    // comparison several spellings would pass for one hash. The buffer holds 44 characters and a
    // NUL.
    EVP_EncodeBlock(again, out.data(), static_cast<int>(out.size()));
    if (std::memcmp(again, text.data(), 44) != 0) return Err(Error{"not the base64 form of a 32-byte SHA-256 hash"});
    return out;
}

// Hashes the whole DER public key structure, algorithm included, and not the certificate, so a
// renewed certificate with the same key still matches its pin.
Sha256 SpkiHash(X509* cert) {
    Sha256 out{};
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len > 0) EVP_Digest(der, static_cast<std::size_t>(len), out.data(), nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return out;
}

// PEM is tried first, and the text is read as a single DER list only when no PEM list was found.
// One unsupported list rejects the whole input.
Result<CrlStackPtr> ParseCrls(std::string_view text) {
    CrlStackPtr stack(sk_X509_CRL_new_null());
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
        sk_X509_CRL_push(stack.get(), crl);
    }
    ERR_clear_error();
    if (sk_X509_CRL_num(stack.get()) == 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(text.size()));
        // The pointer has advanced past the parsed list, so this also refuses a DER list with
        // extra bytes after it.
        if (crl != nullptr && p == reinterpret_cast<const unsigned char*>(text.data()) + text.size()) {
            sk_X509_CRL_push(stack.get(), crl);
        } else {
            X509_CRL_free(crl);
        }
        ERR_clear_error();
    }
    if (sk_X509_CRL_num(stack.get()) == 0) return Err(Error{"no certificate revocation list in the file"});
    // Complete lists of one issuer only: a delta list, a partitioned one (distribution point) or a
    // critical extension this check does not know would be taken for more than it says.
    for (int i = 0; i < sk_X509_CRL_num(stack.get()); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(stack.get(), i);
        bool unsupported = X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0 ||
                           X509_CRL_get_ext_by_NID(crl, NID_issuing_distribution_point, -1) >= 0;
        for (int e = 0; e < X509_CRL_get_ext_count(crl) && !unsupported; ++e) {
            X509_EXTENSION* ext = X509_CRL_get_ext(crl, e);
            const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
            unsupported =
                X509_EXTENSION_get_critical(ext) && nid != NID_crl_number && nid != NID_authority_key_identifier;
        }
        ERR_clear_error();
        if (unsupported) {
            return Err(Error{"a delta or partitioned list, or one with a critical extension, which is not supported"});
        }
    }
    return stack;
}

// Goes through ParseCrls, so DER input comes out as PEM and the same unsupported lists are
// refused.
Result<std::string> CrlsAsPem(std::string_view text) {
    auto crls = ParseCrls(text);
    if (!crls) return Err(crls.error());
    BioPtr out(BIO_new(BIO_s_mem()));
    for (int i = 0; i < sk_X509_CRL_num(crls->get()); ++i)
        PEM_write_bio_X509_CRL(out.get(), sk_X509_CRL_value(crls->get(), i));
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// An absent list and an empty one differ: without allow or pins that check is skipped, while an
// empty list is kept and matches no peer. The first bad entry ends the build with an error naming
// its setting or file.
Result<std::shared_ptr<const PeerPolicy>> BuildPeerPolicy(const std::optional<List<std::string>>& allow,
                                                          const std::optional<List<std::string>>& pins,
                                                          const std::optional<List<CertItem>>& crls) {
    auto policy = std::make_shared<PeerPolicy>();
    if (allow) {
        policy->allow.emplace();
        for (const auto& text : *allow) {
            auto rule = ParseIdentity(text);
            if (!rule) return Err(Error{"allow: " + rule.error().message});
            policy->allow->push_back(std::move(*rule));
        }
    }
    if (pins) {
        policy->pins.emplace();
        for (const auto& text : *pins) {
            auto pin = ParseSpkiPin(text);
            if (!pin) return Err(Error{"pin-sha256: " + pin.error().message});
            policy->pins->push_back(*pin);
        }
    }
    if (crls) {
        policy->crls.reset(sk_X509_CRL_new_null());
        for (const auto& item : *crls) {
            auto parsed = ParseCrls(item.CertPem);
            if (!parsed) return Err(Error{item.CertFile + ": " + parsed.error().message});
            // Each list is moved from the parsed stack to the policy's, so it has one owner. The
            // slot holds a plain pointer and depends on the policy's stack staying alive.
            while (sk_X509_CRL_num(parsed->get()) > 0) {
                X509_CRL* crl = sk_X509_CRL_shift(parsed->get());
                sk_X509_CRL_push(policy->crls.get(), crl);
                policy->crlSlots.push_back(std::make_unique<CrlSlot>());
                policy->crlSlots.back()->crl = crl;
            }
        }
    }
    return std::shared_ptr<const PeerPolicy>(std::move(policy));
}

namespace {

// Whether the CRL's signature is the issuer's, from the cache when this key was seen before.
bool signedBy(const CrlSlot& slot, X509* issuer) {
    // An issuer whose key usage extension leaves out CRL signing is refused before the cache is
    // consulted; one without the extension passes.
    if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0) {
        return false;
    }
    const Sha256 key = SpkiHash(issuer);
    // The acquire load pairs with the release store below, so a thread that sees 2 also sees the
    // complete key.
    if (slot.state.load(std::memory_order_acquire) == 2 && slot.key == key) return true;
    EVP_PKEY* pub = X509_get0_pubkey(issuer);
    if (pub == nullptr || X509_CRL_verify(slot.crl, pub) <= 0) {
        ERR_clear_error();
        return false;
    }
    // The first good key is kept; another issuer key of the same name is verified every time.
    int expected = 0;
    // State 0 is empty, 1 is being written and 2 is readable. Only the thread that moves 0 to 1
    // writes the key; the others return their own verified result without touching the slot.
    if (slot.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        slot.key = key;
        slot.state.store(2, std::memory_order_release);
    }
    return true;
}

}  // namespace

// The chain runs from the leaf upwards, each certificate followed by its issuer. With leaf,
// intermediate and root, indexes 0 and 1 are checked; a chain of one has nothing to check and
// passes.
long CheckRevocation(STACK_OF(X509) * chain, const PeerPolicy& policy, int& depth) {
    const int n = chain != nullptr ? sk_X509_num(chain) : 0;
    std::time_t now = std::time(nullptr);
    // The last certificate is the trust anchor, which the operator trusts by listing it.
    for (int i = 0; i + 1 < n; ++i) {
        X509* cert = sk_X509_value(chain, i);
        X509* issuer = sk_X509_value(chain, i + 1);
        // Set before the checks, so on an error the caller knows which certificate it concerns.
        depth = i;
        bool found = false;
        for (const auto& slot : policy.crlSlots) {
            // The name comparison is cheap and comes first; a list with the right name but another
            // key's signature is then skipped as if it were not there.
            if (X509_NAME_cmp(X509_CRL_get_issuer(slot->crl), X509_get_issuer_name(cert)) != 0) continue;
            if (!signedBy(*slot, issuer)) continue;
            found = true;
            const ASN1_TIME* next = X509_CRL_get0_nextUpdate(slot->crl);
            if (X509_cmp_time(X509_CRL_get0_lastUpdate(slot->crl), &now) > 0) return X509_V_ERR_CRL_NOT_YET_VALID;
            // A list without a next update counts as expired, since nothing bounds its age.
            if (next == nullptr || X509_cmp_time(next, &now) < 0) return X509_V_ERR_CRL_HAS_EXPIRED;
            X509_REVOKED* revoked = nullptr;
            if (X509_CRL_get0_by_cert(slot->crl, &revoked, cert) == 1) return X509_V_ERR_CERT_REVOKED;
        }
        // Each certificate below the anchor needs a list signed by its issuer; a missing one is an
        // error, not a pass.
        if (!found) return X509_V_ERR_UNABLE_TO_GET_CRL;
    }
    ERR_clear_error();
    return X509_V_OK;
}

// Pins are tested before names, so a peer that fails both is reported as KeyPinMismatch. Without a
// peer certificate the connection passes only if neither list is configured.
Refusal CheckPeerPolicy(X509_STORE_CTX* sctx, const PeerPolicy& policy, bool verified) {
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    if (leaf == nullptr)
        return policy.allow ? Refusal::NotAllowed : policy.pins ? Refusal::KeyPinMismatch : Refusal::None;
    if (policy.pins) {
        bool found = false;
        // The chain counts only when it was verified. Otherwise a peer could add a certificate
        // with a pinned key without holding that key, so the leaf alone is compared.
        STACK_OF(X509)* chain = verified ? X509_STORE_CTX_get0_chain(sctx) : nullptr;
        const int n = chain != nullptr ? sk_X509_num(chain) : 0;
        // Index -1 stands for the leaf, which is thus tested even without a chain.
        for (int i = -1; i < n && !found; ++i) {
            X509* cert = i < 0 ? leaf : sk_X509_value(chain, i);
            const Sha256 hash = SpkiHash(cert);
            for (const Sha256& pin : *policy.pins) found = found || pin == hash;
        }
        if (!found) return Refusal::KeyPinMismatch;
    }
    if (policy.allow && !MatchesAny(*policy.allow, NamesOf(leaf))) return Refusal::NotAllowed;
    return Refusal::None;
}

// The enumerator itself is stored in the pointer slot, so there is nothing to allocate or free. A
// connection on which nothing was set reads back as the enumerator of value 0.
void SetRefusal(SSL* ssl, Refusal r) {
    SSL_set_ex_data(ssl, refusalIndex(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(r)));
}

Refusal RefusalOf(const SSL* ssl) {
    return static_cast<Refusal>(reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, refusalIndex())));
}

}  // namespace ferri
