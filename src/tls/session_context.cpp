// The session id context of a listener and the resumption check of its tickets.
#include "tls/session_context.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string_view>

#include "tls/keypair.hpp"
#include "tls/openssl.hpp"

namespace ferri {

namespace {

// Feeds length-prefixed fields, so that no two different sequences of fields hash alike.
class Digest {
  public:
    // Starts the SHA-256 state at once, so every instance is ready for add; finish ends the state,
    // so a Digest yields one id and is then dropped.
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

    void add(std::string_view bytes) {
        // The length goes in as eight bytes, lowest first, whatever the machine's own byte order,
        // so instances on different hardware derive the same id. A field of 300 bytes is prefixed
        // with 2C 01 and six zero bytes.
        const std::uint64_t n = bytes.size();
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
        EVP_DigestUpdate(ctx_.get(), len, sizeof len);
        EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    }

    // Hashes the whole DER encoding, so a renewed certificate changes the id even when its key
    // stays. i2d_X509 allocates the buffer, which is freed here; a failed encoding counts as an
    // empty field.
    void add(X509* cert) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert, &der);
        add(std::string_view(reinterpret_cast<const char*>(der), len > 0 ? static_cast<std::size_t>(len) : 0));
        OPENSSL_free(der);
    }

    SessionContextId finish() {
        SessionContextId id{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), id.data(), &len);
        return id;
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Runs after OpenSSL has tried to open a ticket, and decides whether its session may be used. It
// reads the verify mode from the connection, so the answer follows what this handshake demands,
// not what held when the ticket was issued.
SSL_TICKET_RETURN decryptTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                                void*) {
    switch (status) {
        case SSL_TICKET_SUCCESS:
        case SSL_TICKET_SUCCESS_RENEW: {
            const bool required = (SSL_get_verify_mode(ssl) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) != 0;
            // Resumption skips the certificate request, so a session without a peer certificate
            // would otherwise pass where one is required. Ignoring the ticket leads to a full
            // handshake, which asks for it.
            if (required && SSL_SESSION_get0_peer(session) == nullptr) return SSL_TICKET_RETURN_IGNORE_RENEW;
            return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
        }
        case SSL_TICKET_FATAL_ERR_MALLOC:
        case SSL_TICKET_FATAL_ERR_OTHER:
            return SSL_TICKET_RETURN_ABORT;
        default:  // no ticket, or one that does not open: a full handshake
            return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
}

}  // namespace

// Fields are hashed in a fixed order, and lists in the order given: swapping two certificates or
// two allow-list entries yields another id.
SessionContextId ListenerSessionContext(const std::vector<OwnCert>& certs, ClientAuth policy, bool pin,
                                        const List<CertItem>& cas, const PeerCheckTexts& checks) {
    Digest d;
    d.add("ferrimond listener session 1");
    for (const auto& c : certs) {
        d.add("certificate");
        d.add(c.leaf.get());
        for (int i = 0; c.chain && i < sk_X509_num(c.chain.get()); ++i) d.add(sk_X509_value(c.chain.get(), i));
    }
    // The enumerator's number becomes a digit, so renumbering ClientAuth changes the ids.
    const char policyByte = static_cast<char>('0' + static_cast<int>(policy));
    d.add(std::string_view(&policyByte, 1));
    d.add(pin ? "pin" : "no pin");
    if (policy != ClientAuth::None) {
        // Pins match any PEM block, whatever its type: every block counts.
        for (const auto& item : cas) {
            d.add("ca file");
            // Hashes the decoded blocks rather than the file's text, so comments or line breaks
            // around the PEM blocks do not alter the id.
            PemReader reader(item.CertPem);
            while (auto block = reader.Next()) d.add(block->data);
        }
        if (cas.empty()) d.add("system roots");
    }
    // Absent checks add nothing, so that a listener without them keeps the id it had before.
    auto texts = [&d](std::string_view name, const std::optional<List<std::string>>* list) {
        // A list that is set but empty still adds its name, which keeps it distinct from one that
        // is not set.
        if (list == nullptr || !*list) return;
        d.add(name);
        for (const auto& e : **list) d.add(e);
    };
    texts("allow", checks.allow);
    texts("pin-sha256", checks.pins);
    if (checks.crls != nullptr && *checks.crls) {
        d.add("crl");
        for (const auto& e : **checks.crls) d.add(e.CertPem);
    }
    return d.finish();
}

void UseSessionContext(SSL_CTX* ctx, const SessionContextId& id) {
    // OpenSSL limits this context to 32 bytes, exactly the size of a SHA-256 digest; a longer id
    // would be refused.
    SSL_CTX_set_session_id_context(ctx, id.data(), static_cast<unsigned int>(id.size()));
    SSL_CTX_set_session_ticket_cb(ctx, nullptr, decryptTicket, nullptr);
}

}  // namespace ferri
