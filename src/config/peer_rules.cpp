// The combinations of who-may-connect settings that a start refuses.
#include "config/peer_rules.hpp"

#include <fmt/format.h>

#include <utility>

namespace ferri {

// Collects every conflict in one tunnel's settings instead of stopping at the first, so an empty
// result means none was found. One helper applies the same TLS and verification rules to both
// sides, fed with what each side counts as TLS and as a verified peer. Listen problems come first,
// then the routing and passthrough rules, then the connect side. The tunnel is only read.
std::vector<PeerRuleProblem> PeerRuleProblems(const Tunnel& t) {
    std::vector<PeerRuleProblem> out;
    const TCPListen& l = t.Listen;
    const TCPConnect& c = t.Connect;
    auto add = [&out](const char* side, const char* key, std::string message) {
        out.push_back({side, key, std::move(message)});
    };

    // The keys of one side, in this order: the allow-list and the lists need a verified peer, the
    // pins only TLS.
    auto side = [&add](const char* name, const auto& s, bool tls, const char* tlsNeed, bool verified,
                       const char* verifiedNeed) {
        // A key counts as set once its list is present, even if that list is empty.
        for (const auto& [key, set, needsVerified] :
             {std::tuple{"allow", s.Allow.has_value(), true}, std::tuple{"crl", s.Crl.has_value(), true},
              std::tuple{"pin-sha256", s.PinSha256.has_value(), false}}) {
            if (!set) continue;
            if (!tls) {
                // Missing TLS hides the verification problem, so a key yields at most one message
                // per side.
                add(name, key, fmt::format("\"{}\" needs {}", key, tlsNeed));
            } else if (needsVerified && !verified) {
                add(name, key, fmt::format("\"{}\" needs a verified {}", key, verifiedNeed));
            }
        }
    };
    // An empty "client-auth" counts as unverified, so "allow" with certificates alone is still
    // reported.
    side("listen", l, !l.Certs.empty(), "a TLS listener (\"certs\")",
         l.ClientAuth == "optional" || l.ClientAuth == "required",
         "client certificate: \"client-auth\" must be \"optional\" or \"required\"");
    if (l.AcceptProxyFrom && !l.AcceptProxy.value_or(false)) {
        add("listen", "accept-proxy-from", "\"accept-proxy-from\" needs \"accept-proxy\": true");
    }
    // Routing by server name needs a ClientHello to read, and passing TLS through leaves nothing of
    // it to this side.
    if (l.ServerNames && l.ServerNames->empty()) add("listen", "server-names", "\"server-names\" lists no name");
    // An explicit false acts like an absent key and takes the else branch. With passthrough on, a
    // listen-side "allow" always leads to a problem: without "certs" it lacks TLS, and with them
    // "certs" is reported here.
    if (l.Passthrough.value_or(false)) {
        for (const auto& [key, set] :
             {std::pair{"certs", !l.Certs.empty()}, std::pair{"client-auth", !l.ClientAuth.empty()},
              std::pair{"client-verify", !l.ClientVerify.empty()}, std::pair{"ca", !l.CACerts.empty()},
              std::pair{"custom", !l.Custom.empty()}}) {
            if (set)
                add("listen", key,
                    fmt::format("\"{}\" has no use with \"passthrough\": the client's TLS goes to the backend", key));
        }
        if (c.ConnectTLS)
            add("connect", "tls",
                "\"tls\" has no use with \"passthrough\" on the listen side: the bytes are TLS already");
    } else if (l.ServerNames && l.Certs.empty()) {
        // An empty "server-names" without "certs" is reported twice, here and by the check for an
        // empty list.
        add("listen", "server-names", "\"server-names\" needs a TLS listener (\"certs\") or \"passthrough\": true");
    }
    // Unlike the listen side, verification counts as on unless switched off: an empty
    // "server-verify" passes, and only "skip" fails.
    side("connect", c, c.ConnectTLS, "\"tls\": true", c.ServerVerify != "skip",
         "backend certificate: \"server-verify\" must not be \"skip\"");
    return out;
}

}  // namespace ferri
