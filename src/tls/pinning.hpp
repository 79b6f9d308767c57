// Peer-certificate pinning: a peer passes when one certificate it presents is byte for byte one of
// the certificates in the side's CA files.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "sys/error.hpp"

namespace ferri {

// The DER bytes of each presented certificate, in handshake order (the peer's own first).
using RawCerts = std::vector<std::string_view>;

// Compares every presented certificate with every PEM block (any type) of every pin, decoding the
// PEM text anew at each call. An empty pin list rejects every peer.
bool MatchesPin(const RawCerts& presented, const List<CertItem>& pins);

// The listen side's check (its CA files); fails with "Failed to verify client certificate".
std::optional<Error> verifyClientCert(const RawCerts& presented, const Tunnel& tunnel);
// The connect side's check (its CA files); fails with "Failed to verify server certificate".
std::optional<Error> verifyServerCert(const RawCerts& presented, const Tunnel& tunnel);

}  // namespace ferri
