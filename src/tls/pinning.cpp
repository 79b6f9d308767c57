// Peer-certificate pinning against the PEM blocks of a side's CA files.
#include "tls/pinning.hpp"

#include "tls/keypair.hpp"

namespace ferri {

bool MatchesPin(const RawCerts& presented, const List<CertItem>& pins) {
    for (const auto cert : presented) {
        for (const auto& pin : pins) {
            PemReader reader(pin.CertPem);
            while (auto block = reader.Next()) {
                if (block->data == cert) return true;
            }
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
