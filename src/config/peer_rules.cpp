// The combinations of who-may-connect settings that a start refuses.
#include "config/peer_rules.hpp"

#include <fmt/format.h>

namespace ferri {

std::vector<PeerRuleProblem> PeerRuleProblems(const Tunnel& t) {
    std::vector<PeerRuleProblem> out;
    const TCPListen& l = t.Listen;
    const TCPConnect& c = t.Connect;
    auto add = [&out](const char* side, const char* key, std::string message) {
        out.push_back({side, key, std::move(message)});
    };

    const bool verifiesClients = l.ClientAuth == "optional" || l.ClientAuth == "required";
    for (const auto& [key, set, needsVerified] :
         {std::tuple{"allow", l.Allow.has_value(), true}, std::tuple{"crl", l.Crl.has_value(), true},
          std::tuple{"pin-sha256", l.PinSha256.has_value(), false}}) {
        if (!set) continue;
        if (l.Certs.empty()) {
            add("listen", key, fmt::format("\"{}\" needs a TLS listener (\"certs\")", key));
        } else if (needsVerified && !verifiesClients) {
            add("listen", key,
                fmt::format("\"{}\" needs a verified client certificate: \"client-auth\" must be \"optional\" or "
                            "\"required\"",
                            key));
        }
    }
    if (l.AcceptProxyFrom && !l.AcceptProxy.value_or(false)) {
        add("listen", "accept-proxy-from", "\"accept-proxy-from\" needs \"accept-proxy\": true");
    }

    for (const auto& [key, set, needsVerified] :
         {std::tuple{"allow", c.Allow.has_value(), true}, std::tuple{"crl", c.Crl.has_value(), true},
          std::tuple{"pin-sha256", c.PinSha256.has_value(), false}}) {
        if (!set) continue;
        if (!c.ConnectTLS) {
            add("connect", key, fmt::format("\"{}\" needs \"tls\": true", key));
        } else if (needsVerified && c.ServerVerify == "skip") {
            add("connect", key,
                fmt::format("\"{}\" needs a verified backend certificate: \"server-verify\" must not be \"skip\"",
                            key));
        }
    }
    return out;
}

}  // namespace ferri
