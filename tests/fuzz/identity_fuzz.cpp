// Fuzz target: allow-list entries, address prefixes, key pins and CRL files as the configuration
// gives them, and the match of the entries against the names of a certificate from the same input.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tls/identity.hpp"
#include "tls/openssl.hpp"
#include "tls/peer_policy.hpp"

// Input: lines of entries up to a NUL byte; what follows is a DER certificate (its names are
// matched against every entry that parses) and, read as a file's text, a CRL file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nul = in.find('\0');
    std::string_view entries = in.substr(0, nul);
    const std::string_view rest = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

    std::vector<ferri::IdentityRule> rules;
    while (!entries.empty()) {
        const size_t nl = entries.find('\n');
        const std::string_view line = entries.substr(0, nl);
        entries.remove_prefix(nl == std::string_view::npos ? entries.size() : nl + 1);
        if (auto rule = ferri::ParseIdentity(line)) rules.push_back(std::move(*rule));
        if (auto prefix = ferri::ParseAddressPrefix(line)) {
            ferri::AddressMatches(*prefix, rest.substr(0, 4));
            ferri::AddressMatches(*prefix, rest.substr(0, 16));
        }
        (void)ferri::ParseSpkiPin(line);
    }

    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    ferri::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(rest.size())));
    if (cert) {
        const ferri::PeerNames names = ferri::NamesOf(cert.get());
        ferri::MatchesAny(rules, names);
        (void)ferri::SpkiHash(cert.get());
    }
    (void)ferri::ParseCrls(rest);
    return 0;
}
