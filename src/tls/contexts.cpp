// OpenSSL contexts for both tunnel sides: settings, certificates, CA pools, checks and selection.
#include "tls/contexts.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "console/status.hpp"
#include "tls/keypair.hpp"
#include "tls/pinning.hpp"
#include "tls/session_context.hpp"

namespace ferri {

namespace {

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// OpenSSL's own security callback, which enforces the configured security level.
SecurityCallback defaultSecurity() {
    static const SecurityCallback cb = [] {
        SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
        return ctx ? SSL_CTX_get_security_callback(ctx.get()) : nullptr;
    }();
    return cb;
}

// The default security level refuses TLS 1.0 and 1.1 outright and the SHA-1 (and MD5+SHA-1)
// handshake signatures they depend on. The configured version bounds decide about versions here,
// and those signatures are allowed once an older version has been agreed; everything else (key
// sizes of certificates and key exchange, certificate signatures, ciphers) stays at the default.
int securityCallback(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
    if (op == SSL_SECOP_VERSION) return nid >= TLS1_VERSION ? 1 : 0;
    if ((op & SSL_SECOP_OTHER_TYPE) == SSL_SECOP_OTHER_SIGALG && s != nullptr &&
        (nid == NID_sha1 || nid == NID_md5_sha1) && SSL_version(s) < TLS1_2_VERSION) {
        return 1;
    }
    const SecurityCallback base = defaultSecurity();
    return base != nullptr ? base(s, ctx, op, bits, nid, other, ex) : 0;
}

int peerCheckIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Runs OpenSSL's verification when it applies, then the pinning check on the presented chain.
int verifyCertificate(X509_STORE_CTX* sctx, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl != nullptr ? static_cast<PeerCheck*>(SSL_get_ex_data(ssl, peerCheckIndex())) : nullptr;
    if (check == nullptr) return X509_verify_cert(sctx);
    if (check->verifyChain && X509_verify_cert(sctx) <= 0) {
        // The failed handshake keeps no peer certificate: the dial's error names what it covered.
        if (check->client) check->peerNames = CertificateNames(X509_STORE_CTX_get0_cert(sctx));
        return 0;
    }
    if (check->policy != nullptr && check->policy->crls && check->verifyChain) {
        int depth = 0;
        if (const long err = CheckRevocation(X509_STORE_CTX_get0_chain(sctx), *check->policy, depth);
            err != X509_V_OK) {
            X509_STORE_CTX_set_error_depth(sctx, depth);
            X509_STORE_CTX_set_error(sctx, static_cast<int>(err));
            return 0;
        }
    }
    if (check->policy != nullptr) {
        if (const Refusal r = CheckPeerPolicy(sctx, *check->policy, check->verifyChain); r != Refusal::None) {
            SetRefusal(ssl, r);
            // Maps to the bad_certificate alert.
            X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
    }
    if (!check->pin) return 1;

    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(sctx);
    std::vector<std::string> der;
    for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
        unsigned char* bytes = nullptr;
        const int len = i2d_X509(sk_X509_value(presented, i), &bytes);
        if (len <= 0) continue;
        der.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
        OPENSSL_free(bytes);
    }
    RawCerts raw(der.begin(), der.end());
    const auto err = check->client ? verifyServerCert(raw, *check->tunnel) : verifyClientCert(raw, *check->tunnel);
    if (!err) return 1;
    if (check->client) check->pinFailed = true;
    // Maps to the bad_certificate alert.
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
    return 0;
}

bool isIpLiteral(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// What a peer's hello or certificate request says about the keys it can take.
struct PeerAlgs {
    std::vector<uint16_t> sigalgs;
    bool listed = false;  // sigalgs were sent (TLS 1.2 and newer)
    bool tls13 = false;   // signatures are TLS 1.3's, which tie ECDSA to a curve and RSA to PSS
};

// The TLS 1.3 ECDSA scheme of a key's curve (0 for another curve).
uint16_t ecdsaScheme13(EVP_PKEY* key) {
    char group[64];
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return 0;
    const std::string_view g(group, len);
    if (g == "prime256v1" || g == "P-256") return 0x0403;
    if (g == "secp384r1" || g == "P-384") return 0x0503;
    if (g == "secp521r1" || g == "P-521") return 0x0603;
    return 0;
}

// Whether a certificate key can sign with one of the peer's signature algorithms (none listed: a
// client older than TLS 1.2, which takes RSA and ECDSA).
bool keySuits(EVP_PKEY* key, const PeerAlgs& peer) {
    const bool rsa = EVP_PKEY_is_a(key, "RSA");
    const bool ec = EVP_PKEY_is_a(key, "EC");
    if (!peer.listed) return rsa || ec;
    const uint16_t ec13 = ec && peer.tls13 ? ecdsaScheme13(key) : 0;
    for (const uint16_t alg : peer.sigalgs) {
        const uint8_t hash = alg >> 8, sig = alg & 0xff;
        if (rsa && alg >= 0x0804 && alg <= 0x0806) return true;
        if (rsa && !peer.tls13 && sig == 0x01 && hash >= 0x02 && hash <= 0x06) return true;
        if (ec && peer.tls13 && alg == ec13) return true;
        if (ec && !peer.tls13 && sig == 0x03 && hash >= 0x02 && hash <= 0x06) return true;
        if (EVP_PKEY_is_a(key, "RSA-PSS") && alg >= 0x0809 && alg <= 0x080b) return true;
        if (EVP_PKEY_is_a(key, "ED25519") && alg == 0x0807) return true;
        if (EVP_PKEY_is_a(key, "ED448") && alg == 0x0808) return true;
    }
    return false;
}

// Which certificate keys the cipher suites a client offers (and this server enables) can
// authenticate, up to TLS 1.2: RSA suites take RSA keys, ECDSA suites EC and EdDSA keys.
struct SuiteAuth {
    bool rsa = false;
    bool ecdsa = false;
};

// A plain walk: the list is shared by every handshake of the listener, and a find could sort it.
bool enabledHere(STACK_OF(SSL_CIPHER) * enabled, const SSL_CIPHER* c) {
    for (int i = 0; i < sk_SSL_CIPHER_num(enabled); ++i) {
        if (sk_SSL_CIPHER_value(enabled, i) == c) return true;
    }
    return false;
}

SuiteAuth offeredSuiteAuth(SSL* ssl) {
    SuiteAuth out;
    const unsigned char* ids = nullptr;
    const size_t len = SSL_client_hello_get0_ciphers(ssl, &ids);
    STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
    for (size_t i = 0; i + 1 < len && !(out.rsa && out.ecdsa); i += 2) {
        const SSL_CIPHER* c = SSL_CIPHER_find(ssl, ids + i);
        if (c == nullptr || !enabledHere(enabled, c)) continue;
        const int auth = SSL_CIPHER_get_auth_nid(c);
        out.rsa = out.rsa || auth == NID_auth_rsa;
        out.ecdsa = out.ecdsa || auth == NID_auth_ecdsa;
    }
    return out;
}

bool suiteFits(EVP_PKEY* key, const SuiteAuth& suites) {
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) return suites.rsa;
    if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448")) {
        return suites.ecdsa;
    }
    return false;
}

// Whether the handshake will be TLS 1.3: the client lists it among its versions and this side
// admits it.
bool helloGoesTls13(SSL* ssl) {
    const long max = SSL_get_max_proto_version(ssl);
    if ((max != 0 && max < TLS1_3_VERSION) || (SSL_get_options(ssl) & SSL_OP_NO_TLSv1_3) != 0) return false;
    const unsigned char* p = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &len) != 1 || len < 1) return false;
    const size_t n = std::min<size_t>(len - 1, p[0]);
    for (size_t i = 0; i + 1 < n; i += 2) {
        if (p[1 + i] == 0x03 && p[2 + i] == 0x04) return true;
    }
    return false;
}

int useCert(SSL* ssl, const OwnCert& c) {
    SSL_certs_clear(ssl);
    return SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), c.chain.get(), 1);
}

// Picks the first server certificate that suits the client's hello, else the first: the server
// name it asks for, a signature algorithm it lists for the key and, below TLS 1.3, a cipher suite
// it offers that authenticates with that kind of key (TLS 1.0 and 1.1 list no signature
// algorithms, so there the suites alone decide).
int selectServerCert(SSL* ssl, int* alert, void* arg) {
    const auto* sc = static_cast<const ServerContext*>(arg);
    std::string host;
    const unsigned char* p = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 5 && p[2] == 0) {
        const size_t n = (size_t{p[3]} << 8) | p[4];
        if (5 + n <= len) host.assign(reinterpret_cast<const char*>(p + 5), n);
    }
    PeerAlgs peer;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &len) == 1 && len >= 2) {
        peer.listed = true;
        const size_t n = std::min(len - 2, (size_t{p[0]} << 8) | p[1]);
        for (size_t i = 0; i + 1 < n; i += 2) peer.sigalgs.push_back(static_cast<uint16_t>((p[2 + i] << 8) | p[3 + i]));
    }
    peer.tls13 = helloGoesTls13(ssl);
    std::optional<SuiteAuth> suites;
    if (!peer.tls13) suites = offeredSuiteAuth(ssl);
    const OwnCert* chosen = &sc->certs.front();
    for (const auto& c : sc->certs) {
        if (!host.empty() && X509_check_host(c.leaf.get(), host.data(), host.size(), 0, nullptr) != 1) continue;
        if (!keySuits(c.key.get(), peer)) continue;
        if (suites && !suiteFits(c.key.get(), *suites)) continue;
        chosen = &c;
        break;
    }
    if (useCert(ssl, *chosen) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Offers the first client certificate that suits the server's request (acceptable authorities,
// signature algorithms); none when no certificate suits.
int selectClientCert(SSL* ssl, void* arg) {
    const auto* cc = static_cast<const ClientContext*>(arg);
    const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl);
    PeerAlgs peer;
    const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        unsigned char rsig = 0, rhash = 0;
        SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
        peer.sigalgs.push_back(static_cast<uint16_t>((rhash << 8) | rsig));
    }
    peer.listed = count > 0;
    peer.tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
    auto issuedByListed = [cas](const OwnCert& c) {
        if (cas == nullptr || sk_X509_NAME_num(cas) == 0) return true;
        auto listedName = [cas](X509_NAME* name) {
            for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
                if (X509_NAME_cmp(sk_X509_NAME_value(cas, i), name) == 0) return true;
            }
            return false;
        };
        if (listedName(X509_get_issuer_name(c.leaf.get()))) return true;
        for (int i = 0; c.chain && i < sk_X509_num(c.chain.get()); ++i) {
            if (listedName(X509_get_issuer_name(sk_X509_value(c.chain.get(), i)))) return true;
        }
        return false;
    };
    SSL_certs_clear(ssl);
    for (const auto& c : cc->certs) {
        if (!issuedByListed(c) || !keySuits(c.key.get(), peer)) continue;
        return useCert(ssl, c) == 1 ? 1 : 0;
    }
    return 1;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
    const auto* sc = static_cast<const ServerContext*>(arg);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, sc->alpn.data(), static_cast<unsigned>(sc->alpn.size()), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// ALPN names in wire form. Empty names cannot be sent and are left out.
Result<std::vector<unsigned char>> alpnWire(const std::vector<std::string>& names) {
    std::vector<unsigned char> out;
    for (const auto& n : names) {
        if (n.empty()) continue;
        if (n.size() > 255) return Err(Error{fmt::format("tls: ALPN protocol name too long: {:.20}...", n)});
        out.push_back(static_cast<unsigned char>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

std::optional<Error> applyCiphers(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
    SslPtr probe(SSL_new(ctx));
    if (!probe) return Error{"tls: " + OpenSslErrors()};
    std::string list;
    for (const uint16_t id : ids) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
        const SSL_CIPHER* c = SSL_CIPHER_find(probe.get(), bytes);
        if (c == nullptr) continue;  // not built into this OpenSSL (RC4)
        if (!list.empty()) list += ':';
        list += SSL_CIPHER_get_name(c);
    }
    ERR_clear_error();
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
        // No usable suite for TLS 1.2 and older leaves only TLS 1.3.
        ERR_clear_error();
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    }
    return std::nullopt;
}

// Settings every context of this program shares.
SslCtxPtr newContext(bool server) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return ctx;
    defaultSecurity();
    SSL_CTX_set_security_callback(ctx.get(), securityCallback);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    // A write that has to wait may be finished from a copy of its bytes (the relay's spill).
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Fewer reads from the socket under load; the buffer is still released when it runs empty.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verifyCertificate, nullptr);
    return ctx;
}

// The error of a pair that failed, naming the side and the file to blame.
Error pairError(const Error& err, const CertKeyPair& entry, KeyPairFault fault, std::string_view side,
                std::string_view label) {
    const bool key = fault == KeyPairFault::Key;
    const std::string where = fmt::format("{} side, {} {}", side, key ? "key file" : "certificate file",
                                          key ? entry.KeyFile : entry.CertFile);
    if (label.empty()) return Error{fmt::format("{} ({})", err.message, where), err.sys};
    return Error{fmt::format("{} (tunnel {}, {})", err.message, label, where), err.sys};
}

Result<OwnCert> loadOwnCert(const CertKeyPair& entry, std::string_view side, std::string_view label = {}) {
    KeyPairFault fault = KeyPairFault::Key;
    auto kp = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase, &fault);
    if (!kp) return Err(pairError(kp.error(), entry, fault, side, label));
    OwnCert c;
    c.leaf = std::move(kp->leaf);
    c.key = std::move(kp->key);
    c.chain.reset(sk_X509_new_null());
    for (auto& x : kp->chain) sk_X509_push(c.chain.get(), x.release());
    // OpenSSL's own checks (key match, key strength) on a scratch context, so that a certificate it
    // would refuse during a handshake is refused here with a message.
    static thread_local SslCtxPtr scratch(SSL_CTX_new(TLS_method()));
    ERR_clear_error();
    if (!scratch || SSL_CTX_use_cert_and_key(scratch.get(), c.leaf.get(), c.key.get(), c.chain.get(), 1) != 1) {
        // Key strength and the certificate's own signature are the certificate's matter.
        return Err(pairError(Error{"tls: " + OpenSslErrors()}, entry, KeyPairFault::Certificate, side, label));
    }
    return c;
}

std::string contentKey(const TCPConnect& c) {
    std::string key;
    auto add = [&key](std::string_view s) {
        key += std::to_string(s.size());
        key += ':';
        key += s;
    };
    for (const auto& e : c.Certs) {
        add(e.CertPem);
        add(e.KeyPem);
        add(e.Passphrase);
    }
    key += '|';
    add(c.ServerVerify);
    add(c.CACerts.empty() ? "0" : "1");
    for (const auto& e : c.CADatas) {
        add(e.CertFile);
        add(e.CertPem);
    }
    add(c.Custom);
    // Keys added later: a marker only when present, so that older records keep their key.
    auto addList = [&](std::string_view name, const auto& list) {
        if (!list) return;
        add(name);
        for (const auto& e : *list) add(e);
    };
    addList("allow", c.Allow);
    addList("pin-sha256", c.PinSha256);
    if (c.CrlDatas) {
        add("crl");
        for (const auto& e : *c.CrlDatas) add(e.CertPem);
    }
    return key;
}

}  // namespace

std::shared_ptr<ClientContext> BuildClientContext(const TCPConnect& c) {
    auto cc = std::make_shared<ClientContext>();
    cc->verify = c.ServerVerify != "skip";
    cc->pin = c.ServerVerify == "cert";
    for (size_t i = 0; i < c.Certs.size(); ++i) {
        auto cert = loadOwnCert(c.Certs[i], "connect");
        if (!cert) {
            cc->certFailures.emplace_back(static_cast<int>(i), cert.error());
            continue;
        }
        cc->certs.push_back(std::move(*cert));
    }
    cc->ctx = newContext(false);
    if (!cc->ctx) return cc;
    if (!c.CACerts.empty() && cc->verify) {
        CaPool pool = BuildCaPool(c.CADatas);
        cc->caFailures = std::move(pool.emptyFiles);
        SSL_CTX_set1_cert_store(cc->ctx.get(), pool.store.get());
    } else if (cc->verify) {
        SSL_CTX_set1_cert_store(cc->ctx.get(), SystemRoots());
    }
    SSL_CTX_set_verify(cc->ctx.get(), cc->verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (c.Allow || c.PinSha256 || c.CrlDatas) {
        auto policy = BuildPeerPolicy(c.Allow, c.PinSha256, c.CrlDatas);
        if (!policy) {
            // Nothing may pass unchecked: the context is not used.
            cc->customError = Error{"tls: " + policy.error().message};
            cc->ctx.reset();
            return cc;
        }
        cc->policy = std::move(*policy);
        // Pins and the allow-list need the backend's certificate even where nothing else checks it.
        if (!cc->verify) SSL_CTX_set_verify(cc->ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    if (!cc->certs.empty()) SSL_CTX_set_cert_cb(cc->ctx.get(), selectClientCert, cc.get());
    TlsSettings settings;
    cc->customError = applyCustom(c.Custom, settings);
    if (auto err = ApplySettings(cc->ctx.get(), settings, false)) {
        // The context cannot be used; every dial reports this.
        cc->ctx.reset();
        cc->customError = cc->customError ? cc->customError : err;
    }
    return cc;
}

ClientAuth ParseClientAuth(std::string_view text) {
    std::string t(text);
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t == "request") return ClientAuth::Request;
    if (t == "any") return ClientAuth::Any;
    if (t == "optional") return ClientAuth::Optional;
    if (t == "required") return ClientAuth::Required;
    return ClientAuth::None;
}

void AttachPeerCheck(SSL* ssl, PeerCheck* check) { SSL_set_ex_data(ssl, peerCheckIndex(), check); }

std::optional<Error> ApplySettings(SSL_CTX* ctx, const TlsSettings& s, bool server) {
    const uint16_t min =
        std::max<uint16_t>(s.minVersion.value_or(server ? TLS1_VERSION : TLS1_2_VERSION), TLS1_VERSION);
    SSL_CTX_set_min_proto_version(ctx, min);
    if (s.maxVersion) {
        // SSL 3.0 is not supported: as the highest version it leaves none.
        if (*s.maxVersion < TLS1_VERSION) {
            SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3);
        } else {
            SSL_CTX_set_max_proto_version(ctx, *s.maxVersion);
        }
    }
    if (s.cipherSuites) {
        if (auto err = applyCiphers(ctx, *s.cipherSuites)) return err;
    }
    if (s.curvePreferences) {
        std::vector<int> nids;
        for (const uint16_t id : *s.curvePreferences) {
            switch (id) {
                case 23:
                    nids.push_back(NID_X9_62_prime256v1);
                    break;
                case 24:
                    nids.push_back(NID_secp384r1);
                    break;
                case 25:
                    nids.push_back(NID_secp521r1);
                    break;
                case 29:
                    nids.push_back(NID_X25519);
                    break;
                default:
                    break;
            }
        }
        if (!nids.empty() && SSL_CTX_set1_groups(ctx, nids.data(), static_cast<int>(nids.size())) != 1) {
            return Error{"tls: " + OpenSslErrors()};
        }
    }
    if (s.sessionTicketsDisabled) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    if (s.nextProtos && !server) {
        auto wire = alpnWire(*s.nextProtos);
        if (!wire) return wire.error();
        if (!wire->empty() && SSL_CTX_set_alpn_protos(ctx, wire->data(), static_cast<unsigned>(wire->size())) != 0) {
            return Error{"tls: " + OpenSslErrors()};
        }
    }
    return std::nullopt;
}

X509_STORE* SystemRoots() {
    static X509_STORE* const roots = [] {
        X509_STORE* store = X509_STORE_new();
        const char* file = std::getenv(X509_get_default_cert_file_env());
        X509_STORE_load_file(store, file != nullptr && *file != '\0' ? file : X509_get_default_cert_file());
        if (const char* dir = std::getenv(X509_get_default_cert_dir_env()); dir != nullptr && *dir != '\0') {
            X509_STORE_load_path(store, dir);
        }
        ERR_clear_error();
        return store;
    }();
    return roots;
}

CaPool BuildCaPool(const List<CertItem>& items) {
    CaPool pool;
    pool.store.reset(X509_STORE_new());
    for (const auto& item : items) {
        auto certs = PemCertificates(item.CertPem);
        if (certs.empty()) pool.emptyFiles.push_back(item.CertFile);
        for (auto& c : certs) {
            X509_STORE_add_cert(pool.store.get(), c.get());  // a duplicate is no harm
            pool.certs.push_back(std::move(c));
        }
    }
    ERR_clear_error();
    return pool;
}

std::optional<Error> BuildServerContext(ServerContext& out, std::shared_ptr<const Tunnel> tunnel, bool mono,
                                        std::shared_ptr<TicketKeys> sharedKeys) {
    const TCPListen& l = tunnel->Listen;
    out.tunnel = tunnel;
    const std::string label = Name(*tunnel);
    for (const auto& entry : l.Certs) {
        auto cert = loadOwnCert(entry, "listen", label);
        if (CheckError(ErrorOf(cert), false, kWarn, mono, "Failed to load server certificate: %s.", entry.CertFile)) {
            continue;
        }
        out.certs.push_back(std::move(*cert));
    }
    const ClientAuth policy = ParseClientAuth(l.ClientAuth);
    std::optional<CaPool> pool;
    if (!l.CADatas.empty()) {
        pool = BuildCaPool(l.CADatas);
        for (const auto& file : pool->emptyFiles) {
            OutputError(false, kWarn, mono, "Falied to load CA certificate file: %s.", file);
        }
    }
    out.check.tunnel = out.tunnel.get();
    out.check.client = false;
    out.check.verifyChain = policy == ClientAuth::Optional || policy == ClientAuth::Required;
    out.check.pin = l.ClientVerify == "cert" && policy != ClientAuth::None;
    if (l.Allow || l.PinSha256 || l.CrlDatas) {
        auto built = BuildPeerPolicy(l.Allow, l.PinSha256, l.CrlDatas);
        if (!built) return Error{"tls: " + built.error().message};
        out.policy = std::move(*built);
        out.check.policy = out.policy.get();
    }
    TlsSettings settings;
    CheckError(applyCustom(l.Custom, settings), true, kExitConfig, mono, "Tunnel %s listen settings is invalid.",
               Name(*tunnel));

    out.ctx = newContext(true);
    if (!out.ctx) return Error{"tls: " + OpenSslErrors()};
    SSL_CTX* ctx = out.ctx.get();
    if (auto err = ApplySettings(ctx, settings, true)) return err;
    if (settings.nextProtos) {
        auto wire = alpnWire(*settings.nextProtos);
        if (!wire) return wire.error();
        out.alpn = std::move(*wire);
        if (!out.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &out);
    }
    // Resumption by tickets only: no per-session state is kept on the server. One TLS 1.3 ticket
    // per handshake, not OpenSSL's two: each costs a session encoding, an encryption and a MAC on
    // every full handshake, and a client resumes with one.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!settings.sessionTicketsDisabled) {
        SSL_CTX_set_num_tickets(ctx, 1);
        // Keys shared with other instances, or else keys that rotate, so that one leaked key opens
        // the sessions of a few hours, not of the run.
        out.ticketKeys = sharedKeys ? std::move(sharedKeys) : std::make_shared<RotatingTicketKeys>();
        UseTicketKeys(ctx, out.ticketKeys.get());
    }

    int mode = SSL_VERIFY_NONE;
    switch (policy) {
        case ClientAuth::None:
            break;
        case ClientAuth::Request:
        case ClientAuth::Optional:
            mode = SSL_VERIFY_PEER;
            break;
        case ClientAuth::Any:
        case ClientAuth::Required:
            mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
            break;
    }
    // The pinning checks and the allow-list reject a client that sent nothing as well; a listener
    // that names key pins asks for a certificate whatever its policy.
    if (out.check.pin || l.Allow || l.PinSha256) mode |= SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    if (pool) {
        SSL_CTX_set1_cert_store(ctx, pool->store.get());
        for (const auto& c : pool->certs) SSL_CTX_add_client_CA(ctx, c.get());
    } else if (out.check.verifyChain) {
        SSL_CTX_set1_cert_store(ctx, SystemRoots());
    }
    ERR_clear_error();

    if (out.certs.empty()) return Error{"tls: no server certificate could be loaded"};
    // After the verify mode: the ticket check reads it from each connection.
    UseSessionContext(ctx, ListenerSessionContext(out.certs, policy, out.check.pin, l.CADatas, PeerChecksOf(l)));
    if (out.certs.size() == 1) {
        if (SSL_CTX_use_cert_and_key(ctx, out.certs[0].leaf.get(), out.certs[0].key.get(), out.certs[0].chain.get(),
                                     1) != 1) {
            return Error{"tls: " + OpenSslErrors()};
        }
    } else {
        SSL_CTX_set_client_hello_cb(ctx, selectServerCert, &out);
    }
    return std::nullopt;
}

Result<std::shared_ptr<const ClientContext>> ClientContextFor(const Tunnel& tunnel, bool mono) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::shared_ptr<const ClientContext>> cache;
    const TCPConnect& c = tunnel.Connect;
    std::string key = contentKey(c);
    std::shared_ptr<const ClientContext> cc;
    {
        std::lock_guard lock(mu);
        if (auto it = cache.find(key); it != cache.end()) cc = it->second;
    }
    if (!cc) {
        auto built = BuildClientContext(c);
        std::lock_guard lock(mu);
        cc = cache.try_emplace(std::move(key), std::move(built)).first->second;
    }
    const std::string name = Name(tunnel);
    for (const auto& [index, err] : cc->certFailures) {
        CheckError(&err, false, kWarn, mono, "Failed to load client certificate and private key: %s - %d.", name,
                   index);
    }
    for (const auto& file : cc->caFailures) {
        OutputError(false, kWarn, mono, "Falied to load CA certificate file: %s.", file);
    }
    CheckError(cc->customError, false, kWarn, mono, "Tunnel %s connect settings is invalid.", name);
    if (!cc->ctx) return Err(Error{"tls: cannot build the client settings"});
    return cc;
}

std::optional<Error> PrepareClientSsl(SSL* ssl, const ClientContext& cc, const Tunnel& tunnel, PeerCheck& check,
                                      std::string_view host) {
    check.host = host;
    // A Unix address names no host: only "server-name" gives one.
    static const std::string none;
    const std::string& addr = tunnel.Connect.Addr.starts_with("unix:") ? none : tunnel.Connect.Addr;
    const std::string& name = !tunnel.Connect.ServerName.empty() ? tunnel.Connect.ServerName
                              : !check.host.empty()              ? check.host
                                                                 : addr;
    const bool ip = isIpLiteral(name);
    if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return Error{"tls: invalid server name " + name};
    }
    check.tunnel = &tunnel;
    check.client = true;
    check.verifyChain = cc.verify;
    check.pin = cc.pin;
    check.policy = cc.policy.get();
    if (cc.verify) {
        if (name.empty()) return Error{"tls: no server name to verify the backend's certificate against"};
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Names are checked against subjectAltName only, as browsers do: a subject's common name is
        // free text that no CA vouches for as a host name.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        if (ok != 1) return Error{"tls: invalid server name " + name};
    }
    AttachPeerCheck(ssl, &check);
    ERR_clear_error();
    return std::nullopt;
}

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The files a connect side names for its CA pool and pins, as loading left them (resolved).
std::vector<std::string> caFiles(const TCPConnect& c) {
    std::vector<std::string> files;
    for (const auto& item : c.CADatas) files.push_back(item.CertFile);
    if (files.empty()) {
        for (const auto& name : c.CACerts) files.push_back(name);
    }
    return files;
}

std::string caFilesText(const std::vector<std::string>& files) {
    if (files.empty()) return "no CA file (none is named)";
    return (files.size() == 1 ? "CA file " : "CA files ") + joined(files);
}

}  // namespace

std::string VerifyResultWords(long result) {
    switch (result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "unknown issuer";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return "self-signed";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "not yet valid";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "name mismatch";
        default:
            return "";
    }
}

std::vector<std::string> CertificateNames(X509* cert) {
    std::vector<std::string> names;
    if (cert == nullptr) return names;
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
        if (n->type == GEN_DNS) {
            const ASN1_STRING* s = n->d.dNSName;
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s)));
        } else if (n->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = n->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            const int len = ASN1_STRING_length(ip);
            if ((len == 4 || len == 16) &&
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
                names.emplace_back(text);
            }
        }
    }
    GENERAL_NAMES_free(sans);
    return names;
}

std::string TrustSourceText(const TCPConnect& c) {
    if (c.CACerts.empty()) return "the system's trusted roots";
    return caFilesText(caFiles(c));
}

std::string ClientHandshakeError(SSL* ssl, const PeerCheck& check, std::string_view fallback) {
    if (ssl == nullptr || check.tunnel == nullptr) return std::string(fallback);
    const TCPConnect& c = check.tunnel->Connect;
    switch (RefusalOf(ssl)) {
        case Refusal::NotAllowed:
            return "tls: the backend's certificate matches no \"allow\" entry";
        case Refusal::KeyPinMismatch:
            return "tls: no key of the backend's certificate chain has a \"pin-sha256\" hash";
        case Refusal::None:
            break;
    }
    if (check.pinFailed) {
        return "Failed to verify server certificate: no presented certificate matches the pinned certificates of " +
               caFilesText(caFiles(c));
    }
    const long result = SSL_get_verify_result(ssl);
    if (check.verifyChain && result != X509_V_OK) {
        const std::string openssl = X509_verify_cert_error_string(result);
        const std::string words = VerifyResultWords(result);
        std::string why = words.empty() ? openssl : fmt::format("{} ({})", words, openssl);
        if (words == "name mismatch") {
            const std::string& name = !c.ServerName.empty() ? c.ServerName : !check.host.empty() ? check.host : c.Addr;
            const auto& names = check.peerNames;
            why += fmt::format(": expected \"{}\", the certificate covers {}", name,
                               names.empty() ? std::string("no name") : joined(names));
        }
        return fmt::format("tls: failed to verify certificate: {}; verified against {}", why, TrustSourceText(c));
    }
    return std::string(fallback);
}

}  // namespace ferri
