// PROXY protocol headers: encoding and a strict parser that never looks past the header's end.
#include "proxy/proxy_protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace ferri {

namespace {

// The zero byte in the middle means these twelve bytes can't be handled as a C string, so the
// encoders pass the size along with the pointer.
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

constexpr uint8_t kCmdLocal = 0x0, kCmdProxy = 0x1;
constexpr uint8_t kFamUnspec = 0x0, kFamInet = 0x1, kFamInet6 = 0x2, kFamUnix = 0x3;
constexpr uint8_t kTransStream = 0x1, kTransDgram = 0x2;
// Sizes of the fixed address part by family: two 4-byte addresses and two 2-byte ports make 12,
// two 16-byte addresses and the ports make 36.
constexpr std::size_t kInetBlock = 12, kInet6Block = 36, kUnixBlock = 216;

bool isMapped(const ProxyEndpoint& ep) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return ep.v6 && std::memcmp(ep.addr.data(), prefix, sizeof prefix) == 0;
}

// Meaningful only for an endpoint that passed isMapped: the last four of its sixteen bytes are the
// IPv4 address and move to the front.
ProxyEndpoint unmapped(const ProxyEndpoint& ep) {
    ProxyEndpoint out;
    out.port = ep.port;
    std::copy_n(ep.addr.begin() + 12, 4, out.addr.begin());
    return out;
}

ProxyEndpoint mapped(const ProxyEndpoint& ep) {
    if (ep.v6) return ep;
    ProxyEndpoint out;
    out.v6 = true;
    out.port = ep.port;
    out.addr[10] = out.addr[11] = 0xFF;
    std::copy_n(ep.addr.begin(), 4, out.addr.begin() + 12);
    return out;
}

// Both endpoints in one family, as either header can carry only one.
void sameFamily(ProxyEndpoint& a, ProxyEndpoint& b) {
    // Two mapped endpoints shrink to IPv4. A mixed pair is widened to IPv6 instead, since a real
    // IPv6 address has no IPv4 form; mapped() leaves the side that is already IPv6 alone. Two IPv6
    // endpoints of which at most one is mapped stay as they are.
    if (isMapped(a) && isMapped(b)) {
        a = unmapped(a);
        b = unmapped(b);
    } else if (a.v6 != b.v6) {
        a = mapped(a);
        b = mapped(b);
    }
}

// High byte first, as be16 reads it back. The encoders use it for the v2 length field too.
void putPort(std::string& out, uint16_t port) {
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xFF);
}

ProxyParse invalid(const char* reason) {
    ProxyParse p;
    p.status = ProxyParse::Status::Invalid;
    p.reason = reason;
    return p;
}

ProxyParse partial() { return ProxyParse{}; }

// Digits only, no leading zero, at most max.
std::optional<unsigned> decimal(std::string_view s, std::size_t maxDigits, unsigned max) {
    // The digit limit is checked before the loop so that v can't overflow: five digits reach 99999
    // at most, which the check against max then refuses. "0" passes, "00" and "080" don't.
    if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

bool parseV4(std::string_view s, ProxyEndpoint& ep) {
    for (int i = 0; i < 4; ++i) {
        // The fourth part takes all that is left, so a fifth part or a trailing dot ends up inside
        // it and fails as a non-digit or as too long.
        const std::size_t dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return false;
        auto part = decimal(s.substr(0, dot), 3, 255);
        if (!part) return false;
        ep.addr[i] = static_cast<uint8_t>(*part);
        s.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    return s.empty();
}

// inet_pton wants a terminated string and the view points into the received data, hence the copy.
// A text as long as the buffer is refused to leave room for the terminator.
bool parseV6(std::string_view s, ProxyEndpoint& ep) {
    char text[INET6_ADDRSTRLEN];
    if (s.empty() || s.size() >= sizeof text) return false;
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    ep.v6 = true;
    return ::inet_pton(AF_INET6, text, ep.addr.data()) == 1;
}

// `line` excludes the CRLF while `length` counts it. The caller must have matched the prefix
// already, or the substr below could start beyond the end.
ProxyParse parseV1Line(std::string_view line, std::size_t length) {
    ProxyParse p;
    p.status = ProxyParse::Status::Complete;
    p.version = ProxyVersion::V1;
    p.length = length;
    std::string_view rest = line.substr(kV1Prefix.size());
    // Takes the next blank-separated field off the front of `rest`; nullopt means there was none
    // or it was empty.
    auto field = [&]() -> std::optional<std::string_view> {
        if (rest.empty()) return std::nullopt;
        const std::size_t space = rest.find(' ');
        std::string_view f = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (f.empty()) return std::nullopt;  // two blanks in a row
        return f;
    };
    // Only a look at the protocol, without consuming it; the bare field() call below steps over
    // it.
    const std::string_view protocol = rest.substr(0, rest.find(' '));
    // Whatever follows UNKNOWN is of no use to the receiver.
    if (protocol == "UNKNOWN") return p;
    const bool v6 = protocol == "TCP6";
    if (!v6 && protocol != "TCP4") return invalid("v1: unknown protocol");
    field();
    // Separate declarators are initialised from left to right, which this relies on. As arguments
    // of one function call, the fields could be taken in another order.
    auto src = field(), dst = field(), sport = field(), dport = field();
    if (!src || !dst || !sport || !dport) return invalid("v1: missing field");
    // A single blank after the last port leaves `rest` empty just as a proper end does, so the
    // line's last character is checked as well.
    if (!rest.empty() || line.back() == ' ') return invalid("v1: trailing field");
    const bool addrs = v6 ? parseV6(*src, p.info.source) && parseV6(*dst, p.info.destination)
                          : parseV4(*src, p.info.source) && parseV4(*dst, p.info.destination);
    if (!addrs) return invalid("v1: bad address");
    auto sp = decimal(*sport, 5, 65535), dp = decimal(*dport, 5, 65535);
    if (!sp || !dp) return invalid("v1: bad port");
    p.info.source.port = static_cast<uint16_t>(*sp);
    p.info.destination.port = static_cast<uint16_t>(*dp);
    p.info.hasAddresses = true;
    return p;
}

ProxyParse parseV1(std::span<const uint8_t> data) {
    const std::size_t limit = std::min(data.size(), kProxyV1MaxLength);
    for (std::size_t i = 0; i < limit; ++i) {
        const uint8_t c = data[i];
        if (i < kV1Prefix.size()) {
            // Comparing byte by byte refuses a wrong start on its first differing byte instead of
            // waiting for a whole line.
            if (c != static_cast<uint8_t>(kV1Prefix[i])) return invalid("not a PROXY header");
            continue;
        }
        if (c == '\r') {
            // The limit includes the CRLF: a CR at index 105 gives a header of exactly 107 bytes,
            // one at index 106 would need 108.
            if (i + 2 > kProxyV1MaxLength) return invalid("v1: no CRLF within 107 bytes");
            // The LF may still be on its way, so a CR as the last byte received is no error yet.
            if (i + 1 == data.size()) return partial();
            if (data[i + 1] != '\n') return invalid("v1: CR without LF");
            const std::string_view line(reinterpret_cast<const char*>(data.data()), i);
            return parseV1Line(line, i + 2);
        }
        if (c < 0x20 || c > 0x7E) return invalid("v1: control character");
    }
    if (data.size() >= kProxyV1MaxLength) return invalid("v1: no CRLF within 107 bytes");
    return partial();
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

ProxyParse parseV2(std::span<const uint8_t> data) {
    // With fewer than twelve bytes, those present must still match, so foreign data is refused
    // early.
    for (std::size_t i = 0; i < std::min(data.size(), sizeof kV2Signature); ++i) {
        if (data[i] != kV2Signature[i]) return invalid("not a PROXY header");
    }
    // Each byte is judged as soon as it is there, ahead of the check for the full fixed part, so a
    // bad header doesn't keep the caller waiting for more.
    if (data.size() > 12 && data[12] >> 4 != 2) return invalid("v2: unknown version");
    if (data.size() > 12 && (data[12] & 0xF) > kCmdProxy) return invalid("v2: unknown command");
    if (data.size() > 13 && ((data[13] >> 4) > kFamUnix || (data[13] & 0xF) > kTransDgram)) {
        return invalid("v2: unknown address family or transport");
    }
    if (data.size() < kProxyV2FixedLength) return partial();
    const uint8_t command = data[12] & 0xF, family = data[13] >> 4, transport = data[13] & 0xF;
    const std::size_t length = be16(data.data() + 14);
    std::size_t block = 0;
    if (command == kCmdProxy) {
        block = family == kFamInet    ? kInetBlock
                : family == kFamInet6 ? kInet6Block
                : family == kFamUnix  ? kUnixBlock
                                      : 0;
        // Checked before waiting for the body, and also what keeps `length - block` below from
        // wrapping around.
        if (length < block) return invalid("v2: address block shorter than its family");
    }
    if (data.size() < kProxyV2FixedLength + length) return partial();

    ProxyParse p;
    p.status = ProxyParse::Status::Complete;
    p.version = ProxyVersion::V2;
    p.length = kProxyV2FixedLength + length;
    if (command == kCmdLocal || family == kFamUnspec) return p;  // the extra bytes are skipped unread
    // What follows the addresses is a sequence of type-length-value records, skipped here.
    const uint8_t* tlv = data.data() + kProxyV2FixedLength + block;
    std::size_t left = length - block;
    while (left > 0) {
        // The order matters: fewer than three bytes can't hold a record's type and length, and
        // `left - 3` would wrap. With 10 bytes left, a value of 7 fits and one of 8 is refused.
        if (left < 3 || be16(tlv + 1) > left - 3) return invalid("v2: TLV runs past the header");
        const std::size_t size = 3 + be16(tlv + 1);
        tlv += size;
        left -= size;
    }
    // Datagram, unspecified transport and Unix sockets still give a complete header, but
    // hasAddresses isn't set.
    if (transport != kTransStream || family == kFamUnix) return p;
    const uint8_t* a = data.data() + kProxyV2FixedLength;
    ProxyInfo& info = p.info;
    const std::size_t len = family == kFamInet ? 4 : 16;
    info.source.v6 = info.destination.v6 = family == kFamInet6;
    std::copy_n(a, len, info.source.addr.begin());
    std::copy_n(a + len, len, info.destination.addr.begin());
    // The ports follow both addresses: offsets 8 and 10 in the block for IPv4, 32 and 34 for IPv6.
    info.source.port = be16(a + 2 * len);
    info.destination.port = be16(a + 2 * len + 2);
    info.hasAddresses = true;
    return p;
}

}  // namespace

std::string ProxyAddressText(const ProxyEndpoint& ep) {
    // Zeroed so that a failed conversion yields an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ep.v6 ? AF_INET6 : AF_INET, ep.addr.data(), text, sizeof text);
    return text;
}

std::string EncodeProxyLocal(ProxyVersion version) {
    if (version == ProxyVersion::V1) return "PROXY UNKNOWN\r\n";
    std::string out(reinterpret_cast<const char*>(kV2Signature), sizeof kV2Signature);
    out += static_cast<char>(0x20 | kCmdLocal);
    out += static_cast<char>(kFamUnspec << 4);
    putPort(out, 0);
    return out;
}

std::string EncodeProxyHeader(ProxyVersion version, const ProxyInfo& info) {
    // Copies, because sameFamily may rewrite both endpoints.
    ProxyEndpoint src = info.source, dst = info.destination;
    if (info.hasAddresses) sameFamily(src, dst);
    std::string out;
    if (version == ProxyVersion::V1) {
        if (!info.hasAddresses) return "PROXY UNKNOWN\r\n";
        out = src.v6 ? "PROXY TCP6 " : "PROXY TCP4 ";
        out += ProxyAddressText(src) + ' ' + ProxyAddressText(dst) + ' ' + std::to_string(src.port) + ' ' +
               std::to_string(dst.port) + "\r\n";
        return out;
    }
    out.assign(reinterpret_cast<const char*>(kV2Signature), sizeof kV2Signature);
    out += static_cast<char>(0x20 | kCmdProxy);
    // Without addresses the command stays PROXY with an unspecified family and zero length, unlike
    // the LOCAL of EncodeProxyLocal; in v1 both give the same line.
    if (!info.hasAddresses) {
        out += static_cast<char>(kFamUnspec << 4);
        putPort(out, 0);
        return out;
    }
    const std::size_t len = src.v6 ? 16 : 4;
    out += static_cast<char>((src.v6 ? kFamInet6 : kFamInet) << 4 | kTransStream);
    // The length covers just the address block, as no records are appended: 12 or 36, for a header
    // of 28 or 52 bytes in total.
    putPort(out, static_cast<uint16_t>(src.v6 ? kInet6Block : kInetBlock));
    out.append(reinterpret_cast<const char*>(src.addr.data()), len);
    out.append(reinterpret_cast<const char*>(dst.addr.data()), len);
    putPort(out, src.port);
    putPort(out, dst.port);
    return out;
}

// The first byte settles the version, 'P' for v1 and 0x0D for v2, so even one byte is enough to
// choose a parser or refuse. While the result is partial, call again with the data from its start,
// since no state is kept between calls.
ProxyParse ParseProxyHeader(std::span<const uint8_t> data) {
    if (data.empty()) return partial();
    if (data[0] == kV1Prefix[0]) return parseV1(data);
    if (data[0] == kV2Signature[0]) return parseV2(data);
    return invalid("not a PROXY header");
}

}  // namespace ferri
