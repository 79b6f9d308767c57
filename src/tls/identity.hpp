// Identity allow-lists: entries "kind:value" and their match against the names of a certificate.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace ferri {

enum class IdentityKind : uint8_t { CommonName, OrgUnit, Dns, Uri, Email, Ip };

struct IdentityRule {
    IdentityKind kind = IdentityKind::CommonName;
    std::string value;      // as written; for "dns" lower-cased, for a "uri" prefix without the final "*"
    bool wildcard = false;  // "dns" "*.name", or "uri" ".../*"
    // "ip": the address (4 or 16 bytes used) and the prefix length in bits.
    std::array<uint8_t, 16> addr{};
    uint8_t addrLen = 0;
    uint8_t prefix = 0;
    bool operator==(const IdentityRule&) const = default;
};

// Parses "kind:value": kind one of cn, ou, dns, uri, email, ip (any case); the value is not empty;
// a "dns" wildcard is a leading "*." before a name; "ip" takes an address or address/prefix. The
// error never quotes the entry.
Result<IdentityRule> ParseIdentity(std::string_view text);

// An IPv4 or IPv6 address, or address/prefix length (no bits set past the prefix), as an "ip" rule.
Result<IdentityRule> ParseAddressPrefix(std::string_view text);
// Whether a raw address (4 or 16 bytes) lies within the rule's prefix; IPv4-mapped IPv6 addresses
// count as the IPv4 address they carry.
bool AddressMatches(const IdentityRule& rule, std::string_view raw);

// What a certificate says about its holder, as the rules match it.
struct PeerNames {
    std::vector<std::string> commonNames;  // subject CN entries
    std::vector<std::string> orgUnits;     // subject OU entries
    std::vector<std::string> dns;          // subjectAltName DNS names
    std::vector<std::string> uris;         // subjectAltName URIs
    std::vector<std::string> emails;       // subjectAltName rfc822 names
    std::vector<std::string> ips;          // subjectAltName IP addresses, raw 4 or 16 bytes
};

// The names of a certificate (subject and subjectAltName).
PeerNames NamesOf(X509* cert);

bool Matches(const IdentityRule& rule, const PeerNames& names);
// True when any rule matches; an empty list admits nobody.
bool MatchesAny(const std::vector<IdentityRule>& rules, const PeerNames& names);

}  // namespace ferri
