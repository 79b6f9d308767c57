// Tests for the PROXY protocol encoder and parser.
#include "proxy/proxy_protocol.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferri;

namespace {

using Status = ProxyParse::Status;

// Holds the PROXY protocol encoder and parser to fixed headers in both the text and the binary
// form. Small helpers build the inputs: parse() views a string as bytes, info() makes the expected
// addresses, and v2() frames a body as a binary header. The parser is tried on complete headers,
// on each of their prefixes and on malformed input, then the encoder is checked through the parser
// and against literal bytes. The literal comparison matters because a mistake made alike on both
// sides would survive a round trip.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

ProxyParse parse(const std::string& s) { return ParseProxyHeader(bytes(s)); }

// A colon in the text selects IPv6. inet_pton fills addr in network byte order and returns 1 only
// for a valid address, so a typing error in a test address is reported with its text.
ProxyEndpoint ep(const char* text, uint16_t port) {
    ProxyEndpoint e;
    e.port = port;
    e.v6 = std::string(text).find(':') != std::string::npos;
    EXPECT_EQ(::inet_pton(e.v6 ? AF_INET6 : AF_INET, text, e.addr.data()), 1) << text;
    return e;
}

// The leading true says that the header carries addresses; a default ProxyInfo stands for one
// without.
ProxyInfo info(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    return {true, ep(src, sport), ep(dst, dport)};
}

// The signature has a zero byte in fifth place. Without the explicit length of 12 the string would
// end there and hold just 4 bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// Gives the high byte first, so 443 (0x01BB) becomes 01 BB. The braces matter: they make a string
// of two characters, where parentheses would mean a count and a fill character.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A v2 header: version/command byte, family byte, then the body with its length in front.
std::string v2(uint8_t verCmd, uint8_t fam, const std::string& body) {
    // The length is taken from the body, so a body that is too short still makes a finished header
    // and must be judged Invalid, not Partial. In the first byte the high half is the version and
    // the low half the command: 0x21 is version 2 with addresses, 0x20 is LOCAL. The fixed part is
    // 16 bytes long.
    return kSig + static_cast<char>(verCmd) + static_cast<char>(fam) + be16(body.size()) + body;
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes.
// The length of 8 is given because the first address contains a zero byte.
const std::string kV4Block = std::string("\xC0\x00\x02\x01\xC6\x33\x64\x07", 8) + be16(51234) + be16(443);
// The zero runs complete 2001:db8::1 (4 + 11 + 1 bytes) and ::1 (15 + 1 bytes); with the two ports
// the block has 36 bytes.
const std::string kV6Block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\x01' +
                             std::string(15, '\0') + '\x01' + be16(40000) + be16(8443);

// A valid header with the addresses the parser must report for it.
struct Good {
    std::string header;
    ProxyInfo want;
};

std::vector<Good> goodHeaders() {
    const ProxyInfo none{};
    // The fixed parts take 16 bytes, 14 before the filler and 2 for the CRLF, so this line has
    // exactly 107 bytes, the longest a text header may be.
    const std::string longUnknown = "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n";
    // Headers without usable TCP addresses are valid all the same and must give an empty info. The
    // UNIX row needs its 216 bytes, two paths of 108, although the parser reports nothing from
    // them.
    return {
        {"PROXY TCP4 192.0.2.1 198.51.100.7 51234 443\r\n", info("192.0.2.1", 51234, "198.51.100.7", 443)},
        {"PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", info("0.0.0.0", 0, "255.255.255.255", 65535)},
        {"PROXY TCP6 2001:db8::1 ::1 40000 8443\r\n", info("2001:db8::1", 40000, "::1", 8443)},
        {"PROXY TCP6 ::ffff:192.0.2.1 ::ffff:198.51.100.7 1 2\r\n",
         info("::ffff:192.0.2.1", 1, "::ffff:198.51.100.7", 2)},
        {"PROXY UNKNOWN\r\n", none},
        {"PROXY UNKNOWN 192.0.2.1 whatever\r\n", none},
        {longUnknown, none},
        {v2(0x21, 0x11, kV4Block), info("192.0.2.1", 51234, "198.51.100.7", 443)},
        {v2(0x21, 0x21, kV6Block), info("2001:db8::1", 40000, "::1", 8443)},
        // TLVs after the addresses are skipped: an ALPN record, an empty one and padding.
        {v2(0x21, 0x11, kV4Block + "\x01" + be16(2) + "h2" + "\x04" + be16(0) + "\x04" + be16(3) + "abc"),
         info("192.0.2.1", 51234, "198.51.100.7", 443)},
        // LOCAL (a health check of the sender) keeps the connection's own addresses, whatever follows.
        {v2(0x20, 0x00, ""), none},
        {v2(0x20, 0x11, kV4Block), none},
        {v2(0x20, 0x00, "\x01\x02"), none},
        // Families that carry no TCP address over IP.
        {v2(0x21, 0x00, "xyz"), none},
        {v2(0x21, 0x31, std::string(216, 'u')), none},
        {v2(0x21, 0x12, kV4Block), none},
    };
}

// Payload follows directly behind each header, so a length that is one byte off would eat into the
// data meant for the backend or leave header bytes in it.
TEST(ProxyParse, ReadsEveryValidFormExactly) {
    const std::string payload = "GET / HTTP/1.1\r\n\r\n";
    for (const auto& g : goodHeaders()) {
        SCOPED_TRACE(testing::PrintToString(g.header));
        const auto p = parse(g.header + payload);
        ASSERT_EQ(p.status, Status::Complete) << p.reason;
        EXPECT_EQ(p.length, g.header.size());
        EXPECT_EQ(p.info, g.want);
        // The first byte tells the forms apart: text starts with P, the binary signature with a
        // carriage return.
        EXPECT_EQ(p.version, g.header[0] == 'P' ? ProxyVersion::V1 : ProxyVersion::V2);
        // Every shorter prefix asks for more: the bytes so far may all be consumed.
        for (size_t n = 0; n < g.header.size(); ++n) {
            // The prefix of 0 bytes is included, so an empty read also asks for more.
            EXPECT_EQ(parse(g.header.substr(0, n)).status, Status::Partial) << "prefix of " << n;
        }
    }
}

TEST(ProxyParse, RejectsMalformedHeaders) {
    // The line is 106 bytes long and so within the limit of 107; it has to fail because of its
    // port of 64 digits, which no integer type could hold.
    const std::string v1Long = "PROXY TCP4 192.0.2.1 198.51.100.7 51234 " + std::string(64, '1') + "\r\n";
    // The text rows mostly change one detail of a valid line: a doubled space, a leading zero, a
    // sign, a missing field or an address of the other family. The row of spaces has to be
    // rejected without its CRLF, or a peer could keep the parser waiting for ever.
    const std::vector<std::string> bad = {
        "GET / HTTP/1.1\r\n",
        "proxy TCP4 192.0.2.1 198.51.100.7 1 2\r\n",
        "PROXY  TCP4 192.0.2.1 198.51.100.7 1 2\r\n",
        "PROXY TCP4 192.0.2.1  198.51.100.7 1 2\r\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 1 2 \r\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 1 2 3\r\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 1\r\n",
        "PROXY TCP4\r\n",
        "PROXY TCP5 192.0.2.1 198.51.100.7 1 2\r\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 65536 2\r\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 01 2\r\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 -1 2\r\n",
        "PROXY TCP4 192.0.2.01 198.51.100.7 1 2\r\n",
        "PROXY TCP4 192.0.2.256 198.51.100.7 1 2\r\n",
        "PROXY TCP4 192.0.2 198.51.100.7 1 2\r\n",
        "PROXY TCP4 ::1 ::1 1 2\r\n",
        "PROXY TCP6 192.0.2.1 198.51.100.7 1 2\r\n",
        "PROXY TCP6 2001:db8:::1 ::1 1 2\r\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 1 2\n",
        "PROXY TCP4 192.0.2.1 198.51.100.7 1 2\rX",
        "PROXY TCP4 192.0.2.1\t198.51.100.7 1 2\r\n",
        "PROXY UNKNOWN " + std::string(107 - 15, 'x') + "\r\n",  // 108 bytes with the CRLF
        v1Long,
        "PROXY UNKNOWN" + std::string(200, ' '),  // no CRLF within the limit
        std::string("\r\n\r\n\0\r\nQUIX\n", 12) + "\x21\x11" + be16(12) + kV4Block,
        v2(0x11, 0x11, kV4Block),                            // version 1 in the binary form
        v2(0x22, 0x11, kV4Block),                            // command 2
        v2(0x21, 0x41, kV4Block),                            // family 4
        v2(0x21, 0x13, kV4Block),                            // transport 3
        v2(0x21, 0x11, kV4Block.substr(0, 11)),              // shorter than an IPv4 block
        v2(0x21, 0x21, kV4Block),                            // shorter than an IPv6 block
        v2(0x21, 0x31, std::string(215, 'u')),               // shorter than a UNIX block
        v2(0x21, 0x11, kV4Block + "\x01" + be16(3) + "h2"),  // TLV past the header's length
        v2(0x21, 0x11, kV4Block + "\x01\x00"),               // half a TLV header
    };
    for (const auto& b : bad) {
        EXPECT_EQ(parse(b).status, Status::Invalid) << testing::PrintToString(b);
    }
}

// Input that cannot become a valid header any more must fail at once, without waiting for a full
// line or signature. In the third check the fifth byte is 1 where the signature has 0.
TEST(ProxyParse, GarbageIsRejectedAtItsFirstByte) {
    EXPECT_EQ(parse("G").status, Status::Invalid);
    EXPECT_EQ(parse("PROXX").status, Status::Invalid);
    EXPECT_EQ(parse(std::string("\r\n\r\n\x01", 5)).status, Status::Invalid);
    // A v2 header whose length runs past what has arrived waits for the rest, and no more.
    const std::string header = v2(0x21, 0x11, kV4Block + "\x04" + be16(100) + std::string(100, 'p'));
    // The header has 16 + 12 + 3 + 100 = 131 bytes. The first 40 already include the length field,
    // so the parser knows that more is due.
    EXPECT_EQ(parse(header.substr(0, 40)).status, Status::Partial);
    EXPECT_EQ(parse(header).length, header.size());
}

// The last entry has no addresses and must come back without any, in both versions. The zero and
// maximum ports check the ends of the range.
TEST(ProxyEncode, RoundTripsThroughTheParser) {
    const ProxyInfo infos[] = {
        info("192.0.2.1", 51234, "198.51.100.7", 443),
        info("2001:db8::1", 40000, "::1", 8443),
        info("0.0.0.0", 0, "255.255.255.255", 65535),
        {},
    };
    for (ProxyVersion v : {ProxyVersion::V1, ProxyVersion::V2}) {
        for (const auto& i : infos) {
            const std::string h = EncodeProxyHeader(v, i);
            const auto p = parse(h);
            ASSERT_EQ(p.status, Status::Complete) << p.reason;
            EXPECT_EQ(p.length, h.size());
            EXPECT_EQ(p.info, i);
        }
    }
}

// Without addresses both text forms are the same line. In binary they differ in the command: 0x21
// with an unspecified family for a relayed connection, 0x20 for one of our own.
TEST(ProxyEncode, WritesTheKnownForms) {
    const auto v4 = info("192.0.2.1", 51234, "198.51.100.7", 443);
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V1, v4), "PROXY TCP4 192.0.2.1 198.51.100.7 51234 443\r\n");
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V2, v4), v2(0x21, 0x11, kV4Block));
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V2, info("2001:db8::1", 40000, "::1", 8443)), v2(0x21, 0x21, kV6Block));
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V1, {}), "PROXY UNKNOWN\r\n");
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V2, {}), v2(0x21, 0x00, ""));
    // A connection of our own: LOCAL, which the parser reads as a header without addresses.
    EXPECT_EQ(EncodeProxyLocal(ProxyVersion::V1), "PROXY UNKNOWN\r\n");
    EXPECT_EQ(EncodeProxyLocal(ProxyVersion::V2), v2(0x20, 0x00, ""));
    for (ProxyVersion v : {ProxyVersion::V1, ProxyVersion::V2}) {
        const auto p = parse(EncodeProxyLocal(v));
        ASSERT_EQ(p.status, Status::Complete) << p.reason;
        EXPECT_EQ(p.length, EncodeProxyLocal(v).size());
        EXPECT_FALSE(p.info.hasAddresses);
    }
}

// A header names one family for both addresses. Two mapped addresses are therefore written as
// plain IPv4, but as soon as one side is real IPv6 the IPv4 side stays or becomes mapped.
TEST(ProxyEncode, PutsBothAddressesInOneFamily) {
    // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses.
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V1, info("::ffff:192.0.2.1", 5, "::ffff:127.0.0.1", 6)),
              "PROXY TCP4 192.0.2.1 127.0.0.1 5 6\r\n");
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V1, info("192.0.2.1", 5, "2001:db8::2", 6)),
              "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::2 5 6\r\n");
    EXPECT_EQ(EncodeProxyHeader(ProxyVersion::V1, info("::ffff:192.0.2.1", 5, "::1", 6)),
              "PROXY TCP6 ::ffff:192.0.2.1 ::1 5 6\r\n");
}

}  // namespace
