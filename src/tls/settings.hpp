// Custom TLS settings: the plain record a "custom" string fills, its parser and the cipher-suite table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace ferri {

// Protocol version numbers as they appear on the wire.
constexpr uint16_t kVersionSsl30 = 0x0300;
constexpr uint16_t kVersionTls10 = 0x0301;
constexpr uint16_t kVersionTls11 = 0x0302;
constexpr uint16_t kVersionTls12 = 0x0303;
constexpr uint16_t kVersionTls13 = 0x0304;

// What a custom string may set. An empty optional means "not set": the side's default applies.
struct TlsSettings {
    std::optional<uint16_t> minVersion;
    std::optional<uint16_t> maxVersion;
    std::optional<std::vector<std::string>> nextProtos;     // ALPN names, case as typed
    std::optional<std::vector<uint16_t>> cipherSuites;      // IANA ids, TLS 1.2 and older
    std::optional<std::vector<uint16_t>> curvePreferences;  // IANA named-group ids
    bool sessionTicketsDisabled = false;
    bool dynamicRecordSizingDisabled = false;  // validated only: OpenSSL sizes records itself
    bool operator==(const TlsSettings&) const = default;
};

// Lower-case cipher-suite name -> IANA identifier; built before main and never written again.
extern const std::map<std::string, uint16_t, std::less<>> cipherSuiteNames;

// Applies the items of a custom string in order. Items applied before a failing one stay applied.
std::optional<Error> applyCustom(std::string_view text, TlsSettings& settings);

// An item that holds more than blanks but no ":" ("minversion=tls1.2"): applyCustom skips it.
struct ItemWithoutColon {
    size_t item;    // its place among the items, from 1
    size_t offset;  // where its first character other than a blank stands in the string, from 1
};
std::vector<ItemWithoutColon> ItemsWithoutColon(std::string_view text);

}  // namespace ferri
