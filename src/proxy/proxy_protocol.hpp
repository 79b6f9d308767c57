// PROXY protocol headers (versions 1 and 2): a pure encoder and a strict, incremental parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ferri {

enum class ProxyVersion : uint8_t { V1 = 1, V2 = 2 };

// An IPv4 address uses the first four bytes of addr.
struct ProxyEndpoint {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};
    uint16_t port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// What a header says about the connection. Without addresses (v1 UNKNOWN, v2 LOCAL, or a family
// other than TCP over IPv4/IPv6) the connection's own endpoints stand.
struct ProxyInfo {
    bool hasAddresses = false;
    ProxyEndpoint source;       // the client
    ProxyEndpoint destination;  // the address the client connected to
    bool operator==(const ProxyInfo&) const = default;
};

// Longest possible headers: a v1 line with its CRLF, and the fixed part of a v2 header.
inline constexpr std::size_t kProxyV1MaxLength = 107;
inline constexpr std::size_t kProxyV2FixedLength = 16;
inline constexpr std::size_t kProxyV2MaxLength = kProxyV2FixedLength + 0xFFFF;

// The header for info. Two IPv4-mapped IPv6 addresses (a dual-stack listener's view of an IPv4
// client) are written as IPv4; one IPv4 and one IPv6 address are both written as IPv6. Without
// addresses, v1 writes "UNKNOWN" and v2 the PROXY command with an unspecified family.
std::string EncodeProxyHeader(ProxyVersion version, const ProxyInfo& info);

// The header of a connection made by the sender itself rather than for a client (a health check,
// a test dial): v2 with the LOCAL command and no addresses, or v1 "UNKNOWN".
std::string EncodeProxyLocal(ProxyVersion version);

struct ProxyParse {
    enum class Status : uint8_t {
        Complete,  // a whole header: `length` bytes, `info`
        Partial,   // every byte given belongs to the header and more are needed
        Invalid,   // not a valid header: `reason`
    };
    Status status = Status::Partial;
    std::size_t length = 0;
    ProxyInfo info;
    ProxyVersion version = ProxyVersion::V1;
    const char* reason = "";
};

// Parses the header at the start of data. Bytes after the header are never looked at, so a
// reader can peek at what is waiting, then consume exactly `length` bytes (Complete) or all it
// peeked (Partial) and no byte of what follows.
ProxyParse ParseProxyHeader(std::span<const uint8_t> data);

// The endpoint as text: "192.0.2.1" or "2001:db8::1".
std::string ProxyAddressText(const ProxyEndpoint& ep);

}  // namespace ferri
