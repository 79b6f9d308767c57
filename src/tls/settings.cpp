// Parsing of "custom" strings into TlsSettings, and the cipher-suite name table.
#include "tls/settings.hpp"

#include <fmt/format.h>

namespace ferri {

// Keys must be lower case, because applyItem lowers the value before looking a name up. The
// transparent std::less<> lets find take a string_view without building a string.
const std::map<std::string, uint16_t, std::less<>> cipherSuiteNames = {
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
};

namespace {

// Shared by trim and ItemsWithoutColon, so that both agree on what counts as blank.
constexpr std::string_view kBlanks = " \t\n\r\v\f";

// Returns a view into the argument, which must outlive it. For "  ab " b is 2 and e is 3, which
// gives the two characters "ab"; a string of blanks only gives an empty view.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Changes ASCII letters only, independent of the locale; bytes of other characters pass through as
// they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Splits at every separator; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, char sep) {
    // The pieces are views into the caller's text. "a;;b" gives three pieces and an empty string
    // gives one empty piece, so the result is never empty.
    std::vector<std::string_view> out;
    for (;;) {
        const auto pos = s.find(sep);
        out.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return out;
        s.remove_prefix(pos + 1);
    }
}

// Expects a name already lowered by the caller; the map's views point at string literals, which
// live as long as the program.
std::optional<uint16_t> versionByName(std::string_view lowerName) {
    static const std::map<std::string_view, uint16_t> versions = {
        {"ssl3.0", kVersionSsl30}, {"tls1.0", kVersionTls10}, {"tls1.1", kVersionTls11},
        {"tls1.2", kVersionTls12}, {"tls1.3", kVersionTls13},
    };
    const auto it = versions.find(lowerName);
    if (it == versions.end()) return std::nullopt;
    return it->second;
}

std::optional<uint16_t> curveByName(std::string_view lowerName) {
    static const std::map<std::string_view, uint16_t> curves = {
        {"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}};
    const auto it = curves.find(lowerName);
    if (it == curves.end()) return std::nullopt;
    return it->second;
}

// These lists appear only in error messages and repeat the names that the lookups accept, so a
// name added to a map or a key added to applyItem must be added here too.
constexpr std::string_view kVersionNames = "ssl3.0, tls1.0, tls1.1, tls1.2, tls1.3";
constexpr std::string_view kCurveNames = "p256, p384, p521, x25519";
constexpr std::string_view kBooleans = "true, false";
constexpr std::string_view kKeys =
    "maxversion, minversion, nextprotos, ciphersuites, curvepreferences, sessionticketsdisabled, "
    "dynamicrecordsizingdisabled";

// The operator sees what would have been accepted along with what was not.
Error invalid(std::string_view what, std::string_view shown, std::string_view accepted) {
    return Error{fmt::format("Invalid custom setting: \"{}: {}\" (accepted: {})", what, shown, accepted)};
}

// Built from the table itself, so the message cannot drift from what is accepted; the map's order
// makes it alphabetical.
std::string cipherSuiteList() {
    std::string out;
    for (const auto& [name, id] : cipherSuiteNames) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Expects key trimmed and lowered, and value trimmed. List values are gathered in a local vector
// and stored only once every entry is valid, so a bad entry leaves the earlier setting intact. A
// repeated key replaces the value set before it.
std::optional<Error> applyItem(std::string_view key, std::string_view value, TlsSettings& s) {
    const std::string lowerValue = lower(value);
    if (key == "maxversion" || key == "minversion") {
        const auto v = versionByName(lowerValue);
        if (!v) return invalid(key == "maxversion" ? "maxVersion" : "minVersion", value, kVersionNames);
        (key == "maxversion" ? s.maxVersion : s.minVersion) = *v;
    } else if (key == "nextprotos") {
        std::vector<std::string> protos;
        // Splits the value as typed, not its lowered copy, since ALPN names are compared byte for
        // byte.
        for (auto p : split(value, ',')) protos.emplace_back(trim(p));
        s.nextProtos = std::move(protos);
    } else if (key == "ciphersuites") {
        std::vector<uint16_t> ids;
        // The pieces point into lowerValue, which lives until the function returns. An error
        // therefore shows the name in lower case, and a trailing comma fails, as the empty name is
        // not in the table.
        for (auto p : split(lowerValue, ',')) {
            const auto name = trim(p);
            const auto it = cipherSuiteNames.find(name);
            if (it == cipherSuiteNames.end()) return invalid("cipherSuites", name, cipherSuiteList());
            ids.push_back(it->second);
        }
        s.cipherSuites = std::move(ids);
    } else if (key == "curvepreferences") {
        std::vector<uint16_t> ids;
        for (auto p : split(value, ',')) {
            const auto name = trim(p);
            // Only the lookup sees the lowered name; the error below shows it as the operator
            // typed it.
            const auto id = curveByName(lower(name));
            if (!id) return invalid("CurvePreferences", name, kCurveNames);
            ids.push_back(*id);
        }
        s.curvePreferences = std::move(ids);
    } else if (key == "sessionticketsdisabled" || key == "dynamicrecordsizingdisabled") {
        const bool tickets = key == "sessionticketsdisabled";
        // Compares the typed value, so "True" is refused although keys ignore case.
        if (value != "true" && value != "false") {
            return invalid(tickets ? "SessionTicketsDisabled" : "DynamicRecordSizingDisabled", value, kBooleans);
        }
        (tickets ? s.sessionTicketsDisabled : s.dynamicRecordSizingDisabled) = value == "true";
    } else {
        return Error{fmt::format("Unknown custom setting: \"{}\" (accepted: {})", key, kKeys)};
    }
    return std::nullopt;
}

}  // namespace

// Takes "minVersion: tls1.2; nextProtos: h2,http/1.1" as two items and stops at the first that
// fails. Items without a colon are passed over without an error; ItemsWithoutColon finds those
// that are not blank.
std::optional<Error> applyCustom(std::string_view text, TlsSettings& settings) {
    for (auto item : split(text, ';')) {
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = lower(trim(item.substr(0, colon)));
        // Everything after the first colon belongs to the value, so further colons in it are kept.
        if (auto err = applyItem(key, trim(item.substr(colon + 1)), settings)) return err;
    }
    return std::nullopt;
}

// Splits as applyCustom does, so both see the same items. For "a:b; c" the second item starts at
// index 4 and its first non-blank is at 1 within it, which reports item 2, offset 6.
std::vector<ItemWithoutColon> ItemsWithoutColon(std::string_view text) {
    std::vector<ItemWithoutColon> out;
    size_t start = 0;
    size_t n = 0;
    for (auto item : split(text, ';')) {
        // Blank items are counted too, though they are not reported, so the number matches the
        // place in the typed string.
        ++n;
        const auto first = item.find_first_not_of(kBlanks);
        if (first != std::string_view::npos && item.find(':') == std::string_view::npos) {
            out.push_back(ItemWithoutColon{n, start + first + 1});
        }
        // The extra one steps over the semicolon that split removed.
        start += item.size() + 1;
    }
    return out;
}

}  // namespace ferri
