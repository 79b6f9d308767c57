// Settings of who may connect that only make sense together: an allow-list or CRLs need a peer
// certificate that was verified, key pins need TLS, a PROXY source list needs PROXY headers.
#pragma once

#include <string>
#include <vector>

#include "config/model.hpp"

namespace ferri {

struct PeerRuleProblem {
    std::string side;     // "listen" or "connect"
    std::string key;      // the key at fault, as written in the file
    std::string message;  // what it needs
};

// The problems of a tunnel whose verification words have been normalised (trimmed, lower-cased).
std::vector<PeerRuleProblem> PeerRuleProblems(const Tunnel& t);

}  // namespace ferri
