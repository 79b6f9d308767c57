// Parsing allow-list entries and matching them against certificate names.
#include "tls/identity.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ferri {

namespace {

// Folds only A to Z, whatever the process locale, so bytes outside ASCII pass through unchanged
// and compare as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// A host name as "dns" takes it: labels of letters, digits, '-' and '_', none empty.
bool hostName(std::string_view name) {
    // Upper-case letters fail the check below, so the caller lower-cases the name first.
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            // An empty label is refused here for a leading dot or two dots in a row; a trailing
            // dot is caught by the final return, where the count is back at zero.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

Result<IdentityRule> ipRule(IdentityRule rule, std::string_view text) {
    std::string_view addr = text;
    std::optional<unsigned> prefix;
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        const std::string_view bits = text.substr(slash + 1);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
        // The end check refuses trailing text such as "24x", and the three-character limit refuses
        // padded forms such as "0024".
        if (bits.empty() || ec != std::errc{} || end != bits.data() + bits.size() || bits.size() > 3) {
            return Err(Error{"bad prefix length after \"/\""});
        }
        prefix = n;
    }
    // inet_pton wants a terminated string; an address is at most 45 characters.
    char a[64];
    // Leaves room for the terminator written below.
    if (addr.size() >= sizeof a) return Err(Error{"not an IPv4 or IPv6 address"});
    std::memcpy(a, addr.data(), addr.size());
    a[addr.size()] = '\0';
    if (inet_pton(AF_INET, a, rule.addr.data()) == 1) {
        rule.addrLen = 4;
    } else if (inet_pton(AF_INET6, a, rule.addr.data()) == 1) {
        rule.addrLen = 16;
    } else {
        return Err(Error{"not an IPv4 or IPv6 address"});
    }
    const unsigned max = rule.addrLen * 8u;
    // Must come before the narrowing to uint8_t, where 256 would turn into 0 and admit the whole
    // address family.
    if (prefix && *prefix > max) return Err(Error{"bad prefix length after \"/\""});
    rule.prefix = static_cast<uint8_t>(prefix.value_or(max));
    // Bits past the prefix must be zero, or the entry does not say what it admits.
    for (unsigned bit = rule.prefix; bit < max; ++bit) {
        if (rule.addr[bit / 8] & (0x80 >> (bit % 8))) return Err(Error{"address bits set past the prefix length"});
    }
    return rule;
}

// Copies by the stored length, not up to a terminator: a zero byte inside a name stays in the
// string and makes it differ from a rule that equals only the part before it. IP entries rely on
// this too, since their raw bytes may be zero.
std::string asn1Text(const ASN1_STRING* s) {
    if (s == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// A name's text as UTF-8; an entry that does not convert is left out (it can match nothing).
void subjectEntries(X509_NAME* name, int nid, std::vector<std::string>& out) {
    // The search resumes after the index passed in, so it starts at -1; a negative result ends it.
    // A subject may hold several entries of one kind, and all are visited.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        if (len >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
        // OpenSSL allocates the converted text, so it is released here after the copy; after a
        // failed conversion the pointer is still null, which is accepted.
        OPENSSL_free(utf8);
    }
}

// The rule's value was lower-cased when parsed, so folding the certificate's name is enough to
// ignore case. A wildcard in the certificate is plain text here: "*.example.com" in it does not
// satisfy a rule for "a.example.com".
bool dnsMatches(const IdentityRule& rule, const std::string& san) {
    const std::string name = lower(san);
    if (name == rule.value) return true;
    if (!rule.wildcard) return false;
    // "*.example.com" (kept as ".example.com"): exactly one non-empty label before the suffix.
    if (name.size() <= rule.value.size() || !name.ends_with(rule.value)) return false;
    // With ".example.com", "a.example.com" leaves "a" and matches, while "a.b.example.com" leaves
    // "a.b" and is refused for its dot.
    const std::string_view label(name.data(), name.size() - rule.value.size());
    return label.find('.') == std::string_view::npos;
}

bool ipMatches(const IdentityRule& rule, std::string_view raw) {
    // Keeps the two families apart, and keeps the byte index below in range, as the prefix never
    // exceeds addrLen * 8. With prefix 0 the loop does not run and every address of that length
    // matches.
    if (raw.size() != rule.addrLen) return false;
    for (unsigned bit = 0; bit < rule.prefix; ++bit) {
        const uint8_t mask = 0x80 >> (bit % 8);
        if ((static_cast<uint8_t>(raw[bit / 8]) & mask) != (rule.addr[bit / 8] & mask)) return false;
    }
    return true;
}

bool anyOf(const std::vector<std::string>& names, const auto& pred) {
    return std::any_of(names.begin(), names.end(), pred);
}

}  // namespace

Result<IdentityRule> ParseIdentity(std::string_view text) {
    // Splits at the first colon only, so values with colons of their own survive: "ip:::1" yields
    // the value "::1".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Err(Error{"not of the form kind:value"});
    const std::string kind = lower(text.substr(0, colon));
    IdentityRule rule;
    rule.value = std::string(text.substr(colon + 1));
    if (kind == "cn") {
        rule.kind = IdentityKind::CommonName;
    } else if (kind == "ou") {
        rule.kind = IdentityKind::OrgUnit;
    } else if (kind == "dns") {
        rule.kind = IdentityKind::Dns;
    } else if (kind == "uri") {
        rule.kind = IdentityKind::Uri;
    } else if (kind == "email") {
        rule.kind = IdentityKind::Email;
    } else if (kind == "ip") {
        rule.kind = IdentityKind::Ip;
    } else {
        return Err(Error{"unknown kind; want cn, ou, dns, uri, email or ip"});
    }
    if (rule.value.empty()) return Err(Error{"empty value"});
    switch (rule.kind) {
        case IdentityKind::Dns: {
            rule.value = lower(rule.value);
            if (rule.value.starts_with("*.")) {
                rule.wildcard = true;
                rule.value.erase(0, 1);  // keeps the dot: ".example.com"
                if (!hostName(std::string_view(rule.value).substr(1))) {
                    return Err(Error{"a wildcard is \"*.\" followed by a host name"});
                }
            } else if (!hostName(rule.value)) {
                return Err(Error{"not a host name (a wildcard is \"*.\" followed by a host name)"});
            }
            break;
        }
        case IdentityKind::Uri:
            if (rule.value.ends_with("/*")) {
                rule.wildcard = true;
                rule.value.pop_back();  // keeps the slash
                if (rule.value.size() < 2) return Err(Error{"empty value"});
            }
            if (rule.value.find('*') != std::string::npos) return Err(Error{"\"*\" only as a final \"/*\""});
            break;
        case IdentityKind::Ip: {
            // The copy is needed because the rule, and its value string with it, is moved into the
            // call; a view of that string would not survive the move.
            const std::string text = rule.value;
            return ipRule(std::move(rule), text);
        }
        // Common name, unit and email values keep their case and are later compared byte for byte.
        default:
            break;
    }
    return rule;
}

// Takes an address or prefix without the "ip:" kind in front; the rule's value text stays empty.
Result<IdentityRule> ParseAddressPrefix(std::string_view text) {
    IdentityRule rule;
    rule.kind = IdentityKind::Ip;
    if (text.empty()) return Err(Error{"empty value"});
    return ipRule(std::move(rule), text);
}

bool AddressMatches(const IdentityRule& rule, std::string_view raw) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 peer seen through an IPv6 socket arrives as 16 bytes, ::ffff: followed by the IPv4
    // address. Dropping the first 12 leaves the 4 bytes an IPv4 rule compares; an IPv6 rule still
    // sees all 16.
    if (raw.size() == 16 && rule.addrLen == 4 && std::memcmp(raw.data(), kMapped, 12) == 0) raw.remove_prefix(12);
    return ipMatches(rule, raw);
}

// Copies the names out, so the result does not depend on the certificate's lifetime. A null
// certificate gives empty lists, which no rule matches.
PeerNames NamesOf(X509* cert) {
    PeerNames out;
    if (cert == nullptr) return out;
    X509_NAME* subject = X509_get_subject_name(cert);
    subjectEntries(subject, NID_commonName, out.commonNames);
    subjectEntries(subject, NID_organizationalUnitName, out.orgUnits);
    // Null when the extension is absent or cannot be decoded; the loop is then skipped, and dns,
    // uri, email and ip rules find nothing, as the common name is not used in their place.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
        switch (n->type) {
            case GEN_DNS:
                out.dns.push_back(asn1Text(n->d.dNSName));
                break;
            case GEN_URI:
                out.uris.push_back(asn1Text(n->d.uniformResourceIdentifier));
                break;
            case GEN_EMAIL:
                out.emails.push_back(asn1Text(n->d.rfc822Name));
                break;
            case GEN_IPADD:
                out.ips.push_back(asn1Text(n->d.iPAddress));
                break;
            default:
                break;
        }
    }
    // The decoded list belongs to this function; freeing null is allowed.
    GENERAL_NAMES_free(sans);
    return out;
}

// Looks only at the list for the rule's own kind; an empty list never matches.
bool Matches(const IdentityRule& rule, const PeerNames& names) {
    switch (rule.kind) {
        case IdentityKind::CommonName:
            return anyOf(names.commonNames, [&](const std::string& n) { return n == rule.value; });
        case IdentityKind::OrgUnit:
            return anyOf(names.orgUnits, [&](const std::string& n) { return n == rule.value; });
        case IdentityKind::Dns:
            return anyOf(names.dns, [&](const std::string& n) { return dnsMatches(rule, n); });
        case IdentityKind::Uri:
            return anyOf(names.uris, [&](const std::string& n) {
                // The wildcard needs at least one character after the slash, and further slashes
                // are fine: "app:web/" admits "app:web/a/b" but not "app:web/" itself.
                return rule.wildcard ? n.size() > rule.value.size() && n.starts_with(rule.value) : n == rule.value;
            });
        case IdentityKind::Email:
            return anyOf(names.emails, [&](const std::string& n) { return n == rule.value; });
        case IdentityKind::Ip:
            return anyOf(names.ips, [&](const std::string& n) { return ipMatches(rule, n); });
    }
    return false;
}

// One matching rule is enough. An empty rule list gives false, so a caller for whom no rules means
// no restriction has to test for that first.
bool MatchesAny(const std::vector<IdentityRule>& rules, const PeerNames& names) {
    return std::any_of(rules.begin(), rules.end(), [&](const IdentityRule& r) { return Matches(r, names); });
}

}  // namespace ferri
