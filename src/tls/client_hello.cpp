// Reading a ClientHello's server name without consuming anything.
#include "tls/client_hello.hpp"

#include <array>
#include <cstring>

namespace ferri {

namespace {

// Decides from the bytes received so far whether they hold a whole ClientHello, and picks out the
// host name it asks for. ParseClientHello checks each record header and joins the record bodies in
// a local buffer until the length in the handshake header is covered. It then hands the message to
// parseBody, which walks the fields in wire order with Reader. Nothing is kept between calls, so
// each call needs the bytes from the first one on.
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecordBody = 16384;  // a plaintext record's limit
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostName = 0;

using Status = ClientHelloParse::Status;

// Builds a fresh result, so a host name found before the fault is dropped. The reason is kept as a
// pointer and must outlive the result; the callers here pass literals.
ClientHelloParse fail(Status s, const char* reason) {
    ClientHelloParse p;
    p.status = s;
    p.reason = reason;
    return p;
}

// Bounds-checked reads over the reassembled handshake message; any read past the end sets !ok.
struct Reader {
    const uint8_t* p;
    std::size_t n;
    bool ok = true;

    // A failed read gives 0, so callers can chain several reads and test ok once afterwards.
    std::size_t u8() {
        if (n < 1) return fail();
        const std::size_t v = p[0];
        skip(1);
        return v;
    }
    // Big-endian, as TLS sends numbers: bytes 1 and 2 give 258.
    std::size_t u16() {
        if (n < 2) return fail();
        const std::size_t v = static_cast<std::size_t>(p[0]) << 8 | p[1];
        skip(2);
        return v;
    }
    // A sub-reader over the next `len` bytes, which this one then skips.
    Reader take(std::size_t len) {
        if (n < len) {
            fail();
            return Reader{p, 0, false};
        }
        Reader r{p, len};
        skip(len);
        return r;
    }
    void skip(std::size_t len) {
        if (n < len) {
            fail();
            return;
        }
        p += len;
        n -= len;
    }
    std::size_t fail() {
        ok = false;
        // With nothing left, later reads fail too and loops that run on n stop.
        n = 0;
        return 0;
    }
};

// The body of a ClientHello message (after its 4-byte header): the server name, if any.
ClientHelloParse parseBody(Reader r, std::size_t length) {
    r.skip(2 + 32);  // legacy_version, random
    const std::size_t sessionId = r.u8();
    // Needs no ok test: a failed read gives 0, which passes here and is caught by the check
    // further down.
    if (sessionId > 32) return fail(Status::Malformed, "session id longer than 32 bytes");
    r.skip(sessionId);
    const std::size_t suites = r.u16();
    // The ok test keeps a message that ends early from being reported as a bad list, since the
    // failed read's 0 is below 2.
    if (r.ok && (suites < 2 || suites % 2 != 0)) return fail(Status::Malformed, "bad cipher suite list");
    r.skip(suites);
    const std::size_t compressions = r.u8();
    if (r.ok && compressions < 1) return fail(Status::Malformed, "empty compression method list");
    r.skip(compressions);
    if (!r.ok) return fail(Status::Malformed, "ClientHello cut short");
    ClientHelloParse out;
    out.status = Status::Complete;
    out.length = length;
    if (r.n == 0) return out;  // no extensions at all
    const std::size_t extLen = r.u16();
    // The block must fill the rest of the message exactly: a stated 10 with 12 bytes left is
    // refused.
    if (!r.ok || extLen != r.n) return fail(Status::Malformed, "extension block length does not match");
    bool seenName = false;
    while (r.n > 0) {
        const std::size_t type = r.u16();
        Reader ext = r.take(r.u16());
        // Ask r, not ext: if reading the length failed, take(0) still returns a sub-reader marked
        // ok.
        if (!r.ok) return fail(Status::Malformed, "extension cut short");
        if (type != kServerNameExtension) continue;
        if (seenName) return fail(Status::Malformed, "server_name extension twice");
        seenName = true;
        Reader list = ext.take(ext.u16());
        // Refuses a list longer than the extension, bytes left after the list, and an empty list.
        // For a 5-byte host the list length is 8 (type 1, length 2, name 5) and the extension
        // holds 10 bytes.
        if (!ext.ok || ext.n != 0 || list.n == 0) return fail(Status::Malformed, "bad server_name list");
        while (list.n > 0) {
            const std::size_t nameType = list.u8();
            Reader name = list.take(list.u16());
            if (!list.ok) return fail(Status::Malformed, "server_name entry cut short");
            if (nameType != kHostName) continue;
            if (out.hasServerName) return fail(Status::Malformed, "two host names in server_name");
            if (name.n == 0 || name.n > 255) return fail(Status::Malformed, "bad host name length");
            // A zero byte would cut the name short wherever it is read as a C string.
            if (std::memchr(name.p, 0, name.n) != nullptr) return fail(Status::Malformed, "NUL in host name");
            out.hasServerName = true;
            // Copied, because the bytes lie in ParseClientHello's local buffer.
            out.serverName.assign(reinterpret_cast<const char*>(name.p), name.n);
        }
    }
    return out;
}

}  // namespace

ClientHelloParse ParseClientHello(std::span<const uint8_t> in) {
    if (in.size() > kClientHelloLimit) in = in.first(kClientHelloLimit);
    if (in.empty()) return {};
    if (in[0] != kHandshakeRecord) return fail(Status::NotTls, "not a TLS handshake record");
    // Only the major version byte counts. A wrong first or second byte means NotTls here, but
    // Malformed in a later record.
    if (in.size() >= 2 && in[1] != 3) return fail(Status::NotTls, "not a TLS record version");
    // The handshake message, put together from the records that carry it.
    std::array<uint8_t, kClientHelloLimit> message;
    std::size_t have = 0;
    std::size_t offset = 0;
    for (;;) {
        // The input is cut at the limit, so a header that would cross it can never arrive;
        // answering Partial would make the caller wait for nothing.
        if (offset + kRecordHeader > kClientHelloLimit) return fail(Status::Malformed, "ClientHello too long");
        if (in.size() < offset + kRecordHeader) {
            // What there is of the next header must fit one.
            if (in.size() > offset && in[offset] != kHandshakeRecord)
                return fail(Status::Malformed, "other record inside the ClientHello");
            if (in.size() > offset + 1 && in[offset + 1] != 3)
                return fail(Status::Malformed, "bad record version inside the ClientHello");
            return {};
        }
        const uint8_t* h = in.data() + offset;
        if (h[0] != kHandshakeRecord) return fail(Status::Malformed, "other record inside the ClientHello");
        if (h[1] != 3) return fail(Status::Malformed, "bad record version inside the ClientHello");
        const std::size_t body = static_cast<std::size_t>(h[3]) << 8 | h[4];
        if (body == 0 || body > kMaxRecordBody) return fail(Status::Malformed, "bad record length");
        const std::size_t end = offset + kRecordHeader + body;
        // Judged from the header, before the body arrives: a first record with a body of 16380
        // ends at 16385 and is refused, while 16379 just fits. It also keeps the copy below inside
        // the buffer.
        if (end > kClientHelloLimit) return fail(Status::Malformed, "ClientHello too long");
        if (in.size() < end) return {};
        std::memcpy(message.data() + have, h + kRecordHeader, body);
        have += body;
        offset = end;
        // The 4-byte handshake header may itself be split over records.
        if (have < 4) continue;
        if (message[0] != kClientHelloType) return fail(Status::Malformed, "first handshake message is no ClientHello");
        const std::size_t length =
            static_cast<std::size_t>(message[1]) << 16 | static_cast<std::size_t>(message[2]) << 8 | message[3];
        if (4 + length > kClientHelloLimit) return fail(Status::Malformed, "ClientHello too long");
        if (have < 4 + length) continue;
        // The last record must end with the message: a length of 200 needs 204 bytes, so 210 are
        // refused.
        if (have > 4 + length) return fail(Status::Malformed, "bytes after the ClientHello in its record");
        // The offset counts record headers too: 204 message bytes in two records give 214.
        return parseBody(Reader{message.data() + 4, length}, offset);
    }
}

std::span<const uint8_t> UnrecognizedNameAlert() {
    // A TLS 1.0-versioned alert record (what any client accepts before versions are agreed):
    // level fatal (2), description unrecognized_name (112).
    static constexpr uint8_t kAlert[] = {21, 3, 1, 0, 2, 2, 112};
    // The array is static, so the span stays valid after the return.
    return kAlert;
}

}  // namespace ferri
