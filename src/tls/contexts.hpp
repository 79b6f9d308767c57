// Building OpenSSL contexts from a tunnel side: the listener's once per tunnel, the backend's per
// connection (served from a cache that repeats the build's warnings every time).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "sys/error.hpp"
#include "tls/openssl.hpp"
#include "tls/peer_policy.hpp"
#include "tls/settings.hpp"
#include "tls/ticket_keys.hpp"

namespace ferri {

struct X509StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// A certificate this side can present: leaf, key and the chain sent after the leaf.
struct OwnCert {
    X509Ptr leaf;
    PkeyPtr key;
    X509StackPtr chain;
};

enum class ClientAuth { None, Request, Any, Optional, Required };
// "no", "request", "any", "optional", "required"; anything else asks for no certificate.
ClientAuth ParseClientAuth(std::string_view text);

// What the certificate check of one connection needs; attached to its SSL.
struct PeerCheck {
    const Tunnel* tunnel = nullptr;      // the record the pinning check is bound to
    bool client = false;                 // checking a server's certificate (backend side)
    bool verifyChain = false;            // run OpenSSL's chain (and name) verification first
    bool pin = false;                    // then the pinning check
    bool pinFailed = false;              // written on the backend side only, for the dial's error text
    const PeerPolicy* policy = nullptr;  // allow-list, key pins and CRLs; none when the side sets none
    std::vector<std::string> peerNames;  // backend side, when its verification failed: the names it covers
    std::string host;                    // backend side: the server dialled when not the connect side's address
};
// Attaches the check to a connection; it must outlive the SSL's handshake.
void AttachPeerCheck(SSL* ssl, PeerCheck* check);

// Applies version bounds, ALPN, TLS 1.2 cipher suites, groups and session tickets. The defaults
// differ per side: a listener admits TLS 1.0 and newer, a backend dial offers TLS 1.2 and newer.
std::optional<Error> ApplySettings(SSL_CTX* ctx, const TlsSettings& s, bool server);

// The system's trusted roots, read once per process ($SSL_CERT_FILE or OpenSSL's default file).
X509_STORE* SystemRoots();

// A CA pool from a side's CA files; names every entry that yielded no certificate.
struct CaPool {
    X509StorePtr store;
    std::vector<X509Ptr> certs;
    std::vector<std::string> emptyFiles;
};
CaPool BuildCaPool(const List<CertItem>& items);

// The listener's settings. Callbacks reach it through the context's app data, so it never moves.
struct ServerContext {
    std::shared_ptr<const Tunnel> tunnel;
    SslCtxPtr ctx;
    std::vector<OwnCert> certs;
    PeerCheck check;
    std::vector<unsigned char> alpn;         // wire form, the server's preference order
    std::shared_ptr<TicketKeys> ticketKeys;  // none when tickets are off
    std::shared_ptr<const PeerPolicy> policy;

    ServerContext() = default;
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;
};

// Builds the listener's settings into out, printing the warnings of the build; aborts (exit 2) on
// an invalid custom string; fails when no certificate could be loaded. Tickets are sealed with
// sharedKeys when given, else with keys of the context's own that rotate.
std::optional<Error> BuildServerContext(ServerContext& out, std::shared_ptr<const Tunnel> tunnel, bool mono,
                                        std::shared_ptr<TicketKeys> sharedKeys = nullptr);

// The backend's settings for one tunnel's connect side.
struct ClientContext {
    SslCtxPtr ctx;
    std::vector<OwnCert> certs;
    bool verify = true;
    bool pin = false;
    std::shared_ptr<const PeerPolicy> policy;  // none when the side sets no allow-list, pins or CRLs
    // What a fresh build reports, repeated at every connection.
    std::vector<std::pair<int, Error>> certFailures;
    std::vector<std::string> caFailures;
    std::optional<Error> customError;

    ClientContext() = default;
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;
};

// Builds the backend's settings afresh, without printing anything or caching them; failures are
// kept in the record.
std::shared_ptr<ClientContext> BuildClientContext(const TCPConnect& connect);

// The backend's settings for this connection, printing the build's warnings. Contexts are cached
// by the content of the connect side.
Result<std::shared_ptr<const ClientContext>> ClientContextFor(const Tunnel& tunnel, bool mono);

// Sets the server name (SNI for host names; the certificate's IP addresses for an IP literal)
// and the certificate check on a new client connection. Without "server-name" the name is the
// server's host: `host` when given (one of several servers), else the connect side's address.
std::optional<Error> PrepareClientSsl(SSL* ssl, const ClientContext& cc, const Tunnel& tunnel, PeerCheck& check,
                                      std::string_view host = {});

// The text of a failed client handshake: the verification error when there was one, in words
// ("unknown issuer", "self-signed", "expired", "not yet valid", "name mismatch" with the name
// expected and the names the certificate covers), with the roots it was verified against; for a
// pin that did not match, the pinned CA files.
std::string ClientHandshakeError(SSL* ssl, const PeerCheck& check, std::string_view fallback);

// A verification result in words, or empty for the rarer ones (OpenSSL's own text says them).
std::string VerifyResultWords(long result);
// The DNS names and IP addresses of a certificate's subjectAltName, in its order.
std::vector<std::string> CertificateNames(X509* cert);
// What a connect side verifies its backend against: "CA file ..." or "the system's trusted roots".
std::string TrustSourceText(const TCPConnect& connect);

}  // namespace ferri
