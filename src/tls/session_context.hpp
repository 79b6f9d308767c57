// Which earlier TLS sessions a listener may resume: a session id context that names its
// certificates and its whole client-certificate policy, and the refusal of a ticket that carries
// no client certificate where one is required.
#pragma once

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "tls/contexts.hpp"

namespace ferri {

using SessionContextId = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The texts of a listener's allow-list, key pins and CRLs, as its record carries them.
struct PeerCheckTexts {
    const std::optional<List<std::string>>* allow = nullptr;
    const std::optional<List<std::string>>* pins = nullptr;
    const std::optional<List<CertItem>>* crls = nullptr;
};
inline PeerCheckTexts PeerChecksOf(const TCPListen& l) { return {&l.Allow, &l.PinSha256, &l.CrlDatas}; }

// A digest of what a resumed session skips: the server certificates (with their chains) and the
// client policy, that is "client-auth", whether pins are checked, the bytes of every PEM block of
// the CA files the policy uses (the system's roots when it verifies without CA files), the
// allow-list, the key pins and the CRLs' text. Listeners
// and instances with the same certificates and policy get the same id, so a fleet resumes each
// other's sessions; a session from any other listener, or from before a reload that changed any of
// these, falls back to a full handshake.
SessionContextId ListenerSessionContext(const std::vector<OwnCert>& certs, ClientAuth policy, bool pin,
                                        const List<CertItem>& cas, const PeerCheckTexts& checks = {});

// Sets the id on the context and refuses to resume, by ticket, a session without a client
// certificate while the context's verify mode requires one (a full handshake follows instead).
void UseSessionContext(SSL_CTX* ctx, const SessionContextId& id);

}  // namespace ferri
