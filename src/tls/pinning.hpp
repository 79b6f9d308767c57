// Peer-certificate pinning: a peer passes when its own certificate is byte for byte one of the
// certificates in the side's CA files, or chains up by signatures to another presented certificate
// that is.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "sys/error.hpp"

namespace ferri {

// The DER bytes of each presented certificate, in handshake order (the peer's own first).
using RawCerts = std::vector<std::string_view>;

// Whether the peer's own certificate (presented[0]) chains up to presented[target]: each
// certificate of the path is issued and signed by the next, all of them taken from the presented
// ones, each at most once. Certificates are public, so a copy appended after an unrelated
// certificate proves nothing; only the signatures tie it to the key the peer holds. A target of 0
// is the peer's own certificate and always holds; bytes that do not decode never chain.
bool ChainsUpTo(const RawCerts& presented, std::size_t target);

// Compares every presented certificate with every PEM block (any type) of every pin, decoding the
// PEM text anew at each call; a match other than the peer's own certificate counts only when the
// peer's certificate chains up to it. An empty pin list rejects every peer.
bool MatchesPin(const RawCerts& presented, const List<CertItem>& pins);

// The listen side's check (its CA files); fails with "Failed to verify client certificate".
std::optional<Error> verifyClientCert(const RawCerts& presented, const Tunnel& tunnel);
// The connect side's check (its CA files); fails with "Failed to verify server certificate".
std::optional<Error> verifyServerCert(const RawCerts& presented, const Tunnel& tunnel);

}  // namespace ferri
