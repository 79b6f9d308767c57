// Allow-lists, SPKI pins and CRLs of a tunnel side.
#include "tls/peer_policy.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstring>

#include "tls/openssl.hpp"

namespace ferri {

namespace {

int refusalIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

Result<Sha256> ParseSpkiPin(std::string_view text) {
    Sha256 out{};
    if (text.size() != 44) return Err(Error{"not the base64 form of a 32-byte SHA-256 hash"});
    unsigned char raw[33];
    if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) {
        return Err(Error{"not the base64 form of a 32-byte SHA-256 hash"});
    }
    std::memcpy(out.data(), raw, out.size());
    // Only the canonical form: the same 32 bytes encoded again give the same text.
    unsigned char again[45];
    EVP_EncodeBlock(again, out.data(), static_cast<int>(out.size()));
    if (std::memcmp(again, text.data(), 44) != 0) return Err(Error{"not the base64 form of a 32-byte SHA-256 hash"});
    return out;
}

Sha256 SpkiHash(X509* cert) {
    Sha256 out{};
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len > 0) EVP_Digest(der, static_cast<std::size_t>(len), out.data(), nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return out;
}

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
        if (crl != nullptr && p == reinterpret_cast<const unsigned char*>(text.data()) + text.size()) {
            sk_X509_CRL_push(stack.get(), crl);
        } else {
            X509_CRL_free(crl);
        }
        ERR_clear_error();
    }
    if (sk_X509_CRL_num(stack.get()) == 0) return Err(Error{"no certificate revocation list in the file"});
    return stack;
}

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
            while (sk_X509_CRL_num(parsed->get()) > 0)
                sk_X509_CRL_push(policy->crls.get(), sk_X509_CRL_shift(parsed->get()));
        }
    }
    return std::shared_ptr<const PeerPolicy>(std::move(policy));
}

void ApplyCrls(X509_STORE_CTX* sctx, const PeerPolicy& policy) {
    if (!policy.crls) return;
    X509_STORE_CTX_set0_crls(sctx, policy.crls.get());
    X509_STORE_CTX_set_flags(sctx, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
}

Refusal CheckPeerPolicy(X509_STORE_CTX* sctx, const PeerPolicy& policy, bool verified) {
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    if (leaf == nullptr)
        return policy.allow ? Refusal::NotAllowed : policy.pins ? Refusal::KeyPinMismatch : Refusal::None;
    if (policy.pins) {
        bool found = false;
        STACK_OF(X509)* chain = verified ? X509_STORE_CTX_get0_chain(sctx) : nullptr;
        const int n = chain != nullptr ? sk_X509_num(chain) : 0;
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

void SetRefusal(SSL* ssl, Refusal r) {
    SSL_set_ex_data(ssl, refusalIndex(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(r)));
}

Refusal RefusalOf(const SSL* ssl) {
    return static_cast<Refusal>(reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, refusalIndex())));
}

}  // namespace ferri
