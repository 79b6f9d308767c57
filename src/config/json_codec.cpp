// The configuration's JSON form: an in-place SAX decoder and a hand-written encoder for the exact layout.
#include "config/json_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "config/endpoint.hpp"
#include "config/routes.hpp"
#include "tls/identity.hpp"
#include "tls/peer_policy.hpp"

namespace ferri {

// Turns configuration text into a Config and back. DecodeConfig checks the text's UTF-8, then lets
// the JSON parser drive a Decoder: a key resolves to the member its value belongs in, the value is
// checked and stored at once, and a stack of frames tracks the open records and lists. Values of
// unknown keys are skipped whole. A counting iterator shares the reading position with the
// Decoder, so errors can name a place without quoting text. EncodeConfig walks the same records in
// a fixed order, and a display flag leaves loaded data out of both directions.
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
    // The caller must pass a pos inside the text, since byte(0) is read without a check.
    const size_t n = text.size() - pos;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    // Tests the length before it reads, so a sequence cut off by the end of the text gives 0
    // instead of a read past it.
    auto tail = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && byte(i) >= lo && byte(i) <= hi;
    };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) return tail(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // E0 excludes overlong forms, ED excludes the UTF-16 surrogates.
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        // Only the second byte has a narrowed range. E2 80 A8 gives 3, while ED A0 80 fails here
        // because A0 is above 9F.
        return tail(1, lo, hi) && tail(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // F0 excludes overlong forms, F4 stops at U+10FFFF.
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return tail(1, lo, hi) && tail(2) && tail(3) ? 4 : 0;
    }
    // Reached by a stray continuation byte (80 to BF), by C0 and C1, and by F5 and above.
    return 0;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Decoding

bool KeyIs(std::string_view key, std::string_view canonical) {
    // Only key is folded to small letters, so canonical must already be in them: "Drain-Timeout"
    // matches "drain-timeout", but a canonical name with a capital would match nothing. The fold
    // is ASCII only and does not depend on the locale.
    if (key.size() != canonical.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != canonical[i]) return false;
    }
    return true;
}

// A text member that holds an endpoint ("metrics"): decoded as text, refused unless it parses.
struct EndpointTextMember {
    // The wrapper gives this member a type of its own in Target, so the visit in OnValue picks the
    // Assign that parses the endpoint instead of the one for plain optional text.
    std::optional<std::string>* member;
};

// Where the value that follows a key (or an array element) goes; monostate skips it whatever it is.
// Optional members (std::optional) take the same values as their plain kind, except that numbers are
// counts or seconds and must not be negative.
// An optional list of texts each of which must parse ("allow", "pin-sha256", "accept-proxy-from"):
// an entry that does not is refused at its place, with the reason the check gives.
using TextCheck = std::optional<std::string> (*)(std::string_view);
struct CheckedTextList {
    std::optional<List<std::string>>* member;
    TextCheck check;
};
struct CheckedListRef {
    // The list inside an optional that Assign has already set; the pointer must stay good until
    // the array's closing bracket.
    List<std::string>* list;
    TextCheck check;
};
// A text member refused unless its check passes ("address", "socket-mode").
struct CheckedText {
    std::string* member;
    TextCheck check;
};
struct CheckedOptText {
    std::optional<std::string>* member;
    TextCheck check;
};
// A tunnel's "name": checked like a CheckedOptText, and unique among the tunnels (TunnelEnd).
struct TunnelNameMember {
    // Kept apart from CheckedOptText because its Assign also notes where the name starts, which
    // TunnelEnd needs later.
    std::optional<std::string>* member;
};

using Target =
    std::variant<std::monostate, std::string*, int32_t*, bool*, std::optional<std::string>*, std::optional<int32_t>*,
                 std::optional<bool>*, std::optional<ProxyHeaderVersion>*, std::optional<BalanceMode>*,
                 EndpointTextMember, TCPListen*, TCPConnect*, List<Tunnel>*, List<CertKeyPair>*, List<CertItem>*,
                 List<std::string>*, std::optional<List<std::string>>*, std::optional<List<CertItem>>*, CheckedTextList,
                 CheckedText, CheckedOptText, TunnelNameMember>;
using Record = std::variant<Config*, Tunnel*, TCPListen*, TCPConnect*, CertKeyPair*, CertItem*>;
using ListRef = std::variant<List<Tunnel>*, List<CertKeyPair>*, List<CertItem>*, List<std::string>*, CheckedListRef>;

// This and the checks after it adapt a parser to TextCheck: the parsed result is dropped and only
// the reason for a failure is kept, since the member stores the text itself.
std::optional<std::string> CheckIdentity(std::string_view text) {
    auto rule = ParseIdentity(text);
    if (!rule) return rule.error().message;
    return std::nullopt;
}
std::optional<std::string> CheckSpkiPin(std::string_view text) {
    auto pin = ParseSpkiPin(text);
    if (!pin) return pin.error().message;
    return std::nullopt;
}
std::optional<std::string> CheckAddress(std::string_view text) { return AddressProblem(text); }
std::optional<std::string> CheckSocketMode(std::string_view text) {
    auto mode = ParseSocketMode(text);
    if (!mode) return mode.error().message;
    return std::nullopt;
}
// Adds the wanted forms to the parser's reason, as the list's error message has no other place to
// say them.
std::optional<std::string> CheckServer(std::string_view text) {
    auto ep = ParseEndpointText(text);
    if (!ep) return ep.error().message + "; want \"host:port\" or \"[IPv6 address]:port\"";
    return std::nullopt;
}
std::optional<std::string> CheckAddressPrefix(std::string_view text) {
    auto prefix = ParseAddressPrefix(text);
    if (!prefix) return prefix.error().message;
    return std::nullopt;
}

// One open object or array. The path is what messages call it, such as "tunnels[0].listen", and is
// empty for the configuration itself, so that top-level keys get no leading dot.
struct Frame {
    std::variant<Record, ListRef> node;
    std::string path;
};

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The parser reports a negative whole number as Integer and any other as Unsigned, so code that
// takes numbers must handle both.
enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Object, Array };

// One JSON value as the parser reports it.
struct Value {
    // Tells which of the fields below is filled in; the others keep their defaults. The text
    // pointer is not const, so that Assign and Element can move the string out instead of copying
    // it.
    Kind kind;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    std::string* text = nullptr;  // the string, or the number's token for floats
};

// The three number kinds share one word here; KindError adds what was wrong with the number.
const char* KindName(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Integer:
        case Kind::Unsigned:
        case Kind::Float:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Object:
            return "object";
        case Kind::Array:
            return "array";
    }
    return "value";
}

// Where the byte at offset of text came from: through the preprocessor's map when there is one,
// else counted in text itself.
std::string Where(std::string_view text, const SourceMap* map, size_t offset) {
    // An offset the map does not know falls through to the count below.
    if (map != nullptr && map->Find(offset)) return map->Describe(offset);
    // Keeps substr in range when the offset lies past the end of the text.
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    return fmt::format("line {}, column {}", line, offset - lineStart + 1);
}

// The parser reads the text through this iterator, which notes how far it has read, so that a
// value's callback can tell where the value lies (the library reports positions for syntax errors
// only).
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies share the mark, so the position stays known however the parser copies or wraps its
    // iterator. The end iterator gets the same mark but does not move it unless it is advanced.
    CountingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        *mark_ = ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        // Goes through the prefix form, so that both ways of advancing update the mark.
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

  private:
    const char* p_;
    const char** mark_;
};

// A looser test than JSON's number grammar; it is enough for ValueStart, which only looks back
// over a number the lexer has already accepted.
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The offset of the first byte of the value of the given kind that ends the first `read` bytes of
// text. The lexer has read a string up to its closing quote, a literal, "{" or "[" exactly, and a
// number plus one byte after it (which it keeps for the next token).
size_t ValueStart(std::string_view text, size_t read, Kind kind) {
    // Keeps the reads below inside the text whatever count is passed in.
    read = std::min(read, text.size());
    switch (kind) {
        case Kind::Null:
            // The literal has four bytes; the test guards the subtraction from wrapping below
            // zero.
            return read >= 4 ? read - 4 : 0;
        case Kind::Bool:
            // "true" or "false": the last byte read is its "e".
            return read >= 5 && text.substr(read - 5, 5) == "false" ? read - 5 : (read >= 4 ? read - 4 : 0);
        case Kind::Integer:
        case Kind::Unsigned:
        case Kind::Float: {
            size_t end = read;
            // Steps back over the extra byte, which is missing when the number ends the text. In
            // {"port": 443, the comma is byte 12 and read is 13: end drops to 12, then passes
            // three digits and stops at 9, where the number starts.
            if (end > 0 && !IsNumberChar(text[end - 1])) --end;
            while (end > 0 && IsNumberChar(text[end - 1])) --end;
            return end;
        }
        case Kind::String: {
            // Back from the closing quote to the opening one: a quote inside the string is always
            // escaped, that is preceded by an odd number of backslashes.
            if (read < 2) return 0;
            // The first i tried is read - 2, just before the closing quote at read - 1.
            for (size_t i = read - 1; i-- > 0;) {
                if (text[i] != '"') continue;
                // For "a\"b", six bytes long, the quote at 3 has one backslash before it and is
                // passed over; the one at 0 has none and is the start. Two backslashes would be an
                // escaped backslash, so an even count means a real quote.
                size_t slashes = 0;
                while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) return i;
            }
            return 0;
        }
        case Kind::Object:
        case Kind::Array:
            // The bracket itself is the last byte read.
            return read > 0 ? read - 1 : 0;
    }
    return 0;
}

class Decoder : public nlohmann::json_sax<nlohmann::json> {
  public:
    // cfg is written in place and must outlive the decoder, as must places when it is given;
    // places may be null, and then no positions are recorded.
    Decoder(Config& cfg, bool display, ValuePlaces* places) : cfg_(cfg), display_(display), places_(places) {}

    // The parser's reading position, advanced by CountingIterator.
    const char** mark() { return &mark_; }

    const std::optional<Error>& error() const { return error_; }

    bool null() override { return OnValue({Kind::Null}); }
    bool boolean(bool v) override { return OnValue({Kind::Bool, v}); }
    bool number_integer(number_integer_t v) override { return OnValue({Kind::Integer, false, v}); }
    bool number_unsigned(number_unsigned_t v) override { return OnValue({Kind::Unsigned, false, 0, v}); }
    // The token is used in place of the number because no member takes a float: one is either
    // skipped or refused. The token is const and Value::text is not, hence the copy, which lives
    // until OnValue returns.
    bool number_float(number_float_t, const string_t& token) override {
        std::string copy = token;
        return OnValue({Kind::Float, false, 0, 0, &copy});
    }
    bool string(string_t& v) override { return OnValue({Kind::String, false, 0, 0, &v}); }
    // JSON text has no binary values; the interface requires the method.
    bool binary(binary_t&) override { return Fail("json: unexpected binary value"); }
    // The size the parser passes is not used: containers grow as their elements arrive.
    bool start_object(std::size_t) override { return OnValue({Kind::Object}); }
    bool start_array(std::size_t) override { return OnValue({Kind::Array}); }
    bool end_object() override { return End(); }
    bool end_array() override { return End(); }

    // Remembers where the next value goes. An unknown key is no error: it leaves monostate in
    // pending_, and Assign then skips the value. Messages use the canonical spelling, so "PORT" is
    // reported as "port".
    bool key(string_t& k) override {
        // Inside a skipped value the top frame is still the record around it, so resolving the key
        // would write to the wrong record.
        if (skip_ > 0) return true;
        const Frame& top = stack_.back();
        // Keys come only inside objects, and an object that is not skipped has pushed a Record, so
        // this get does not throw.
        const Record& rec = std::get<Record>(top.node);
        std::string_view canonical;
        pending_ = std::visit([&](auto* r) { return Resolve(r, k, canonical); }, rec);
        // The canonical view may point into k, which belongs to the parser, so it is copied into
        // the path here.
        pendingPath_ = top.path.empty() ? std::string(canonical) : top.path + "." + std::string(canonical);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The position is where the file's author wrote it; the library's own counts lines of the
        // preprocessed text. Nothing of the text itself is quoted: it may be a pass phrase.
        const std::string where = Where(text_, map_, position > 0 ? position - 1 : 0);
        std::string_view what = ex.what();
        if (size_t at = what.find(": syntax error");
            what.find("parse error") != std::string_view::npos && at != what.npos) {
            what.remove_prefix(at + 2);
            // "; last read: '...'" quotes the bad token, and whatever follows it may be the token's own text.
            if (size_t read = what.find("; last read: "); read != std::string_view::npos) what = what.substr(0, read);
            return Fail(fmt::format("json: {}: {}", where, what));
        }
        // Number overflow and the like: the token they quote is left out.
        if (size_t quote = what.find(" '"); quote != std::string_view::npos) what = what.substr(0, quote);
        if (what.ends_with(" parsing")) what.remove_suffix(8);
        if (size_t close = what.find("] "); !what.empty() && what.front() == '[' && close != what.npos) {
            what.remove_prefix(close + 2);
        }
        return Fail(fmt::format("json: {}: {}", where, what));
    }

    // Must run before parsing. It puts the mark at the start of the same buffer the iterators
    // walk, since offsets are taken as differences from text_.data(). The text and the map are not
    // copied and must outlive the parse.
    void SetSource(std::string_view text, const SourceMap* map) {
        text_ = text;
        map_ = map;
        mark_ = text.data();
    }

  private:
    // The first error wins. The false it returns travels back through the callback to the parser,
    // which then stops, so callers should return its result directly.
    bool Fail(std::string message) {
        if (!error_) error_ = Error{std::move(message)};
        return false;
    }

    // Where the value being decoded starts.
    size_t ValueOffset() const { return ValueStart(text_, static_cast<size_t>(mark_ - text_.data()), valueKind_); }

    // An error about the value being decoded: its place, never its text (it may be a pass phrase).
    bool ValueFail(const std::string& message) {
        return Fail(fmt::format("json: {}: {}", Where(text_, map_, ValueOffset()), message));
    }

    // The type is compared as text to choose the reason, so callers must pass exactly "int32" for
    // numbers. A port of 3000000000 arrives as Unsigned, is above 2147483647 and is reported as a
    // number out of range.
    bool KindError(const Value& v, const std::string& path, const char* type) {
        std::string why;
        if (v.kind == Kind::Float && std::string_view(type) == "int32") why = ": not a whole number";
        if ((v.kind == Kind::Integer || v.kind == Kind::Unsigned) && std::string_view(type) == "int32") {
            why = ": out of range";
        }
        return ValueFail(
            fmt::format("cannot unmarshal {} into field \"{}\" of type {}{}", KindName(v.kind), path, type, why));
    }

    // The visit in key() picks the overload by the type of the open record. Here "ticket-keys" and
    // "ticket_keys" are two different members: the names with underscores take loaded data and are
    // skipped in display mode.
    Target Resolve(Config* c, std::string_view k, std::string_view& canonical) {
        return Match(k, canonical,
                     {{"user", &c->User},
                      {"group", &c->Group},
                      {"tunnels", &c->Tunnels},
                      {"drain-timeout", &c->DrainTimeout},
                      {"drain-grace", &c->DrainGrace},
                      {"log-connections", &c->LogConnections},
                      {"metrics", EndpointTextMember{&c->Metrics}},
                      {"config_file", Loaded(&c->SourceFile)},
                      {"ticket-keys", &c->TicketKeys},
                      {"ticket_keys", Loaded(&c->TicketKeyData)},
                      {"start_report_fd", Loaded(&c->StartReportFd)},
                      {"log-timestamps", &c->LogTimestamps},
                      {"pid-file", &c->PidFile},
                      {"log-file", &c->LogFile},
                      {"watch-files", &c->WatchFiles}});
    }
    // The two sides are plain record pointers, so their Assign opens a frame and their keys come
    // to the overloads below.
    Target Resolve(Tunnel* t, std::string_view k, std::string_view& canonical) {
        return Match(k, canonical,
                     {{"listen", &t->Listen}, {"connect", &t->Connect}, {"name", TunnelNameMember{&t->TunnelName}}});
    }
    // The type of each target decides how the value is checked. A new member with a rule needs one
    // of the checked wrappers; given as a bare pointer, it would take any text.
    Target Resolve(TCPListen* l, std::string_view k, std::string_view& canonical) {
        return Match(k, canonical,
                     {{"address", CheckedText{&l->Addr, CheckAddress}},
                      {"port", &l->Port},
                      {"certs", &l->Certs},
                      {"client-auth", &l->ClientAuth},
                      {"client-verify", &l->ClientVerify},
                      {"ca", &l->CACerts},
                      {"ca_pem", Loaded(&l->CADatas)},
                      {"custom", &l->Custom},
                      {"handshake-timeout", &l->HandshakeTimeout},
                      {"idle-timeout", &l->IdleTimeout},
                      {"max-connections", &l->MaxConnections},
                      {"accept-proxy", &l->AcceptProxy},
                      {"reuse-port", &l->ReusePort},
                      {"allow", CheckedTextList{&l->Allow, CheckIdentity}},
                      {"pin-sha256", CheckedTextList{&l->PinSha256, CheckSpkiPin}},
                      {"crl", &l->Crl},
                      {"crl_pem", Loaded(&l->CrlDatas)},
                      {"accept-proxy-from", CheckedTextList{&l->AcceptProxyFrom, CheckAddressPrefix}},
                      {"socket-mode", CheckedOptText{&l->SocketMode, CheckSocketMode}},
                      {"keepalive", &l->Keepalive},
                      {"user-timeout", &l->UserTimeout},
                      {"server-names", CheckedTextList{&l->ServerNames, ServerNameProblem}},
                      {"passthrough", &l->Passthrough}});
    }
    // A rule that spans several of these members cannot be checked here, since keys may come in
    // any order; UnixTlsProblem waits for the closing brace in End.
    Target Resolve(TCPConnect* c, std::string_view k, std::string_view& canonical) {
        return Match(k, canonical,
                     {{"address", CheckedText{&c->Addr, CheckAddress}},
                      {"port", &c->Port},
                      {"timeout", &c->Timeout},
                      {"tls", &c->ConnectTLS},
                      {"server-name", &c->ServerName},
                      {"certs", &c->Certs},
                      {"server-verify", &c->ServerVerify},
                      {"ca", &c->CACerts},
                      {"ca_pem", Loaded(&c->CADatas)},
                      {"custom", &c->Custom},
                      {"proxy-protocol", &c->ProxyProtocol},
                      {"allow", CheckedTextList{&c->Allow, CheckIdentity}},
                      {"pin-sha256", CheckedTextList{&c->PinSha256, CheckSpkiPin}},
                      {"crl", &c->Crl},
                      {"crl_pem", Loaded(&c->CrlDatas)},
                      {"keepalive", &c->Keepalive},
                      {"user-timeout", &c->UserTimeout},
                      {"servers", CheckedTextList{&c->Servers, CheckServer}},
                      {"balance", &c->Balance},
                      {"health-check", &c->HealthCheck}});
    }
    // Only the two PEM members are loaded data; the rest are read in both modes.
    Target Resolve(CertKeyPair* p, std::string_view k, std::string_view& canonical) {
        return Match(k, canonical,
                     {{"cert", &p->CertFile},
                      {"key", &p->KeyFile},
                      {"cert_pem", Loaded(&p->CertPem)},
                      {"key_pem", Loaded(&p->KeyPem)},
                      {"passphrase", &p->Passphrase}});
    }
    Target Resolve(CertItem* i, std::string_view k, std::string_view& canonical) {
        return Match(k, canonical, {{"cert", &i->CertFile}, {"cert_pem", Loaded(&i->CertPem)}});
    }

    // The display twins have no members for loaded data, so their keys are skipped like unknown ones.
    template <class T>
    Target Loaded(T* member) const {
        if (display_) return std::monostate{};
        return member;
    }

    static Target Match(std::string_view k, std::string_view& canonical,
                        std::initializer_list<std::pair<std::string_view, Target>> members) {
        // A plain search in the order listed, and the first match wins. The names are literals, so
        // the canonical view stays good after the list is gone; the target is returned as a copy.
        for (const auto& [name, target] : members) {
            if (KeyIs(k, name)) {
                canonical = name;
                return target;
            }
        }
        // Unknown keys keep their own spelling in canonical, which key() puts into the pending
        // path.
        canonical = k;
        return std::monostate{};
    }

    // Entry point for every value, and the order of the tests matters: a value inside a skipped
    // one is only counted, the first value must be the root object, a value in a list is an
    // element, and what remains belongs to the key just read.
    bool OnValue(const Value& v) {
        if (skip_ > 0) {
            if (v.kind == Kind::Object || v.kind == Kind::Array) ++skip_;
            return true;
        }
        // Set before anything can fail, because ValueFail needs the kind to find where the value
        // starts.
        valueKind_ = v.kind;
        // The stack is empty only outside the root object, so this branch takes the root value and
        // refuses a list or a scalar there.
        if (stack_.empty()) {
            if (done_ || v.kind != Kind::Object) {
                return ValueFail(
                    fmt::format("cannot unmarshal {} into the configuration, which is an object", KindName(v.kind)));
            }
            done_ = true;
            stack_.push_back({Record{&cfg_}, ""});
            return true;
        }
        if (auto* list = std::get_if<ListRef>(&stack_.back().node)) {
            // Copied out of the frame because Element may push a new one, and the vector may then
            // move its frames and leave the pointer dangling.
            ListRef ref = *list;
            return std::visit([&](auto l) { return Element(l, v); }, ref);
        }
        // Both the target and the path are taken out before use: a record's own keys overwrite the
        // pending members while its frame is open.
        Target target = std::exchange(pending_, std::monostate{});
        std::string path = std::move(pendingPath_);
        // Records places for known members only, before the value is checked, under paths such as
        // "tunnels[0].listen.port". List elements have returned above and get no entry of their
        // own.
        if (places_ != nullptr && !std::holds_alternative<std::monostate>(target)) {
            (*places_)[path] = Where(text_, map_, ValueOffset());
        }
        return std::visit([&](auto p) { return Assign(p, v, path); }, target);
    }

    bool End() {
        // For an unknown key with the value {"a": [1]}, Assign sets skip_ to 1, the bracket raises
        // it to 2, and the two closings bring it back to 0. Skipped containers have no frame, so
        // nothing is popped.
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        // Checks across a record's members, once all of them are known, at its closing brace.
        if (const auto* rec = std::get_if<Record>(&stack_.back().node)) {
            if (auto* const* t = std::get_if<Tunnel*>(rec); t != nullptr && !TunnelEnd(**t)) return false;
            if (auto* const* c = std::get_if<TCPConnect*>(rec)) {
                if (auto why = UnixTlsProblem(**c)) {
                    // The brace is the last byte read, one before the mark. The error points there
                    // because no single member is at fault.
                    const size_t brace = static_cast<size_t>(mark_ - text_.data());
                    return Fail(fmt::format("json: {}: invalid value for field \"{}\": {}",
                                            Where(text_, map_, brace > 0 ? brace - 1 : 0), stack_.back().path, *why));
                }
            }
        }
        // Popped only after the checks, which use this frame's path in their messages.
        stack_.pop_back();
        return true;
    }

    bool Assign(std::monostate, const Value& v, const std::string&) {
        // A scalar is already over, but a container has more events to come: skip_ swallows them
        // up to its closing bracket.
        if (v.kind == Kind::Object || v.kind == Kind::Array) skip_ = 1;
        return true;
    }
    bool Assign(std::string* s, const Value& v, const std::string& path) {
        // Null is accepted and changes nothing, so the member keeps what it had before decoding.
        if (v.kind == Kind::Null) return true;
        if (v.kind != Kind::String) return KindError(v, path, "string");
        *s = std::move(*v.text);
        return true;
    }
    bool Assign(int32_t* n, const Value& v, const std::string& path) {
        // The 64-bit value is compared with these bounds before the cast, so a number that does
        // not fit is refused instead of wrapping.
        constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
        switch (v.kind) {
            case Kind::Null:
                return true;
            case Kind::Integer:
                if (v.i < lo || v.i > hi) break;
                *n = static_cast<int32_t>(v.i);
                return true;
            case Kind::Unsigned:
                // The bound is widened to unsigned 64-bit rather than v.u narrowed, so values
                // above the signed range compare correctly.
                if (v.u > static_cast<uint64_t>(hi)) break;
                *n = static_cast<int32_t>(v.u);
                return true;
            // Floats end here too: 1.5 for a port is refused, not rounded.
            default:
                break;
        }
        return KindError(v, path, "int32");
    }
    bool Assign(bool* b, const Value& v, const std::string& path) {
        if (v.kind == Kind::Null) return true;
        if (v.kind != Kind::Bool) return KindError(v, path, "bool");
        *b = v.b;
        return true;
    }
    // An optional member is set by any value its plain kind takes; null leaves it as it is.
    template <class T>
    bool Assign(std::optional<T>* opt, const Value& v, const std::string& path) {
        if (v.kind == Kind::Null) return true;
        // Decoded into a temporary by the plain overload for T, so a value that is refused leaves
        // the member as it was.
        T value{};
        if (!Assign(&value, v, path)) return false;
        // Only optional numbers have this limit; a plain int32 member such as "port" takes a
        // negative number here.
        if constexpr (std::is_same_v<T, int32_t>) {
            if (value < 0) return ValueFail(fmt::format("invalid value for field \"{}\": must be 0 or more", path));
        }
        *opt = std::move(value);
        return true;
    }
    // Called through the optional overload, which has already dealt with null, so null needs no
    // case here. KeyIs ignores case, so "V2" is taken as well.
    bool Assign(ProxyHeaderVersion* version, const Value& v, const std::string& path) {
        if (v.kind != Kind::String) return KindError(v, path, "string");
        if (KeyIs(*v.text, "v1")) {
            *version = ProxyHeaderVersion::V1;
        } else if (KeyIs(*v.text, "v2")) {
            *version = ProxyHeaderVersion::V2;
        } else {
            return ValueFail(fmt::format("invalid value for field \"{}\": want \"v1\" or \"v2\"", path));
        }
        return true;
    }
    bool Assign(BalanceMode* mode, const Value& v, const std::string& path) {
        if (v.kind != Kind::String) return KindError(v, path, "string");
        // The words are compared without regard to case. A new mode also needs a branch here and
        // its word in the message below, or decoding refuses it.
        if (KeyIs(*v.text, "failover")) {
            *mode = BalanceMode::Failover;
        } else if (KeyIs(*v.text, "round-robin")) {
            *mode = BalanceMode::RoundRobin;
        } else if (KeyIs(*v.text, "least-connections")) {
            *mode = BalanceMode::LeastConnections;
        } else {
            return ValueFail(fmt::format(
                "invalid value for field \"{}\": want \"failover\", \"round-robin\" or \"least-connections\"", path));
        }
        return true;
    }
    // Optional lists: absent stays absent (null too); a list, even empty, sets them.
    template <class T>
    bool Assign(std::optional<List<T>>* opt, const Value& v, const std::string& path) {
        if (v.kind == Kind::Null) return true;
        if (v.kind != Kind::Array) return KindError(v, path, "array");
        // The optional is set first so that the plain list overload has a list to clear and to
        // open a frame on. Null has been handled above, so it cannot reset the new list.
        opt->emplace();
        return Assign(&opt->value(), v, path);
    }
    bool Assign(CheckedTextList m, const Value& v, const std::string& path) {
        if (v.kind == Kind::Null) return true;
        if (v.kind != Kind::Array) return KindError(v, path, "array");
        m.member->emplace();
        m.member->value().clear();
        // The frame carries the check along, so Element can test each entry as it arrives and
        // report it by its index.
        stack_.push_back({ListRef{CheckedListRef{&m.member->value(), m.check}}, path});
        return true;
    }
    // A text that must pass its check, into a plain or an optional member.
    template <class M>
    requires(std::is_same_v<M, CheckedText> || std::is_same_v<M, CheckedOptText>) bool Assign(M m, const Value& v,
                                                                                              const std::string& path) {
        if (v.kind == Kind::Null) return true;
        if (v.kind != Kind::String) return KindError(v, path, "string");
        // Checked before the text is moved, so a refused text does not reach the member.
        if (auto why = m.check(*v.text))
            return ValueFail(fmt::format("invalid value for field \"{}\": {}", path, *why));
        *m.member = std::move(*v.text);
        return true;
    }
    bool Assign(TunnelNameMember m, const Value& v, const std::string& path) {
        if (!Assign(CheckedOptText{m.member, TunnelNameProblem}, v, path)) return false;
        // Saved now because the mark moves on: by the time TunnelEnd runs, ValueOffset no longer
        // finds the name. A null name leaves nothing to point at.
        if (v.kind != Kind::Null) nameAt_ = ValueOffset();
        return true;
    }
    // A tunnel's name is one no tunnel before it has; the error points at the later name.
    bool TunnelEnd(const Tunnel& t) {
        // Tunnels without a name do not clash with one another.
        if (!t.TunnelName) return true;
        const auto& all = cfg_.Tunnels.items;
        // Stops at t itself by comparing addresses, so t must be an element of this list and not a
        // copy. If tunnels 0 and 2 are both "web", tunnel 0 passes and tunnel 2 is refused with
        // "tunnel 0 has the same name".
        for (size_t i = 0; i < all.size() && &all[i] != &t; ++i) {
            if (all[i].TunnelName == t.TunnelName) {
                return Fail(fmt::format("json: {}: invalid value for field \"{}.name\": tunnel {} has the same name",
                                        Where(text_, map_, nameAt_), stack_.back().path, i));
            }
        }
        return true;
    }
    bool Assign(EndpointTextMember m, const Value& v, const std::string& path) {
        if (v.kind == Kind::Null) return true;
        if (v.kind != Kind::String) return KindError(v, path, "string");
        // Parsed only to find out whether it can be; the member keeps the text as written.
        if (auto ep = ParseEndpointText(*v.text); !ep) {
            return ValueFail(
                fmt::format("invalid endpoint for field \"{}\": {}; want \"host:port\" or "
                            "\"[IPv6 address]:port\"",
                            path, ep.error().message));
        }
        *m.member = std::move(*v.text);
        return true;
    }
    template <class R>
    requires(std::is_same_v<R, TCPListen> || std::is_same_v<R, TCPConnect>) bool Assign(R* rec, const Value& v,
                                                                                        const std::string& path) {
        // Null opens no frame, so the record stays as it is and the checks in End do not run for
        // it.
        if (v.kind == Kind::Null) return true;
        if (v.kind != Kind::Object) return KindError(v, path, "object");
        // A record named twice is decoded into in place again, so the later text adds to the earlier.
        stack_.push_back({Record{rec}, path});
        return true;
    }
    template <class T>
    bool Assign(List<T>* list, const Value& v, const std::string& path) {
        if (v.kind == Kind::Null) {
            // Null and an empty array are kept apart: this resets the list, while an array clears
            // it, and the encoder writes "null" for the one and "[]" for the other.
            list->reset();
            return true;
        }
        if (v.kind != Kind::Array) return KindError(v, path, "array");
        // A list named twice holds only the elements of its last occurrence.
        list->clear();
        stack_.push_back({ListRef{list}, path});
        return true;
    }

    bool Element(CheckedListRef ref, const Value& v) {
        // The size before the entry is added is its index, so the second entry of "allow" is
        // reported as "...allow[1]".
        std::string path = fmt::format("{}[{}]", stack_.back().path, ref.list->size());
        // Null is refused here, unlike in an unchecked list of texts, where it becomes an empty
        // string.
        if (v.kind != Kind::String) return KindError(v, path, "string");
        if (auto why = ref.check(*v.text))
            return ValueFail(fmt::format("invalid value for field \"{}\": {}", path, *why));
        ref.list->push_back(std::move(*v.text));
        return true;
    }
    bool Element(List<std::string>* list, const Value& v) {
        std::string path = fmt::format("{}[{}]", stack_.back().path, list->size());
        if (v.kind == Kind::Null) {
            // Adds an empty text so that later elements keep their index.
            list->push_back({});
            return true;
        }
        if (v.kind != Kind::String) return KindError(v, path, "string");
        list->push_back(std::move(*v.text));
        return true;
    }
    template <class T>
    bool Element(List<T>* list, const Value& v) {
        std::string path = fmt::format("{}[{}]", stack_.back().path, list->size());
        if (v.kind != Kind::Null && v.kind != Kind::Object) return KindError(v, path, "object");
        // Elements start from fresh records; null leaves such a record as it is, empty.
        list->push_back(T{});
        // The pointer is into the vector and holds only until the next push_back on this list.
        // That is enough: the next element arrives after this one's frame has been popped.
        if (v.kind == Kind::Object) stack_.push_back({Record{&list->items.back()}, std::move(path)});
        return true;
    }

    Config& cfg_;
    bool display_;
    // Keyed by the canonical path. A key given twice keeps the place of its last value. May be
    // null.
    ValuePlaces* places_;
    std::string_view text_;
    const SourceMap* map_ = nullptr;
    // One past the last byte the parser has read. CountingIterator writes it through mark(), so
    // the decoder must not move during a parse.
    const char* mark_ = nullptr;
    Kind valueKind_ = Kind::Null;
    // The innermost open record or list is at the back. Skipped containers are not here; skip_
    // counts them.
    std::vector<Frame> stack_;
    // Set by key() and used up by the next value in OnValue; list elements do not use it.
    Target pending_;
    std::string pendingPath_;
    size_t skip_ = 0;    // nesting depth inside a value that is being skipped
    size_t nameAt_ = 0;  // where the "name" of the tunnel being decoded starts
    // Set once the root object has begun, so that an empty stack after it is not taken for a fresh
    // start.
    bool done_ = false;
    std::optional<Error> error_;
};

// nlohmann checks UTF-8 only inside strings and quotes raw bytes back in its messages; checking the
// whole text first gives one clear message. Neither the byte nor the text around it is shown: it may
// be part of a pass phrase.
std::optional<Error> CheckUtf8(std::string_view text, const SourceMap* map) {
    // Advances a whole character at a time, so continuation bytes are judged as part of their
    // sequence and not on their own.
    for (size_t pos = 0; pos < text.size();) {
        size_t len = Utf8SequenceLength(text, pos);
        if (len == 0) return Error{"json: " + Where(text, map, pos) + ": invalid UTF-8"};
        pos += len;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Encoding

class Encoder {
  public:
    // The unit is kept as a view, so the caller's indent text must live as long as the encoder.
    Encoder(std::string_view unit, bool display) : unit_(unit), display_(display) {}

    // Moves the text out, so it is for use once, after the outermost Write has returned.
    std::string Take() { return std::move(out_); }

    // The order of the calls is the order in the output. A member written here needs the same key
    // in Decoder::Resolve: a key missing there is skipped without an error when the text is read
    // back.
    void Write(const Config& c) {
        Open();
        Member("user", c.User);
        Member("group", c.Group);
        Member("tunnels", c.Tunnels);
        Member("drain-timeout", c.DrainTimeout);
        Member("log-connections", c.LogConnections);
        Member("metrics", c.Metrics);
        // The keys left out for display are the ones Decoder::Loaded skips, so the two lists must
        // be changed together.
        if (!display_) Member("config_file", c.SourceFile);
        Member("ticket-keys", c.TicketKeys);
        if (!display_) Member("ticket_keys", c.TicketKeyData);
        if (!display_) Member("start_report_fd", c.StartReportFd);
        Member("log-timestamps", c.LogTimestamps);
        Member("pid-file", c.PidFile);
        Member("log-file", c.LogFile);
        Member("watch-files", c.WatchFiles);
        Member("drain-grace", c.DrainGrace);
        Close();
    }

  private:
    // The sides are records and are written by the overloads below, one level deeper.
    void Write(const Tunnel& t) {
        Open();
        Member("listen", t.Listen);
        Member("connect", t.Connect);
        Member("name", t.TunnelName);
        Close();
    }
    void Write(const TCPListen& l) {
        Open();
        Member("address", l.Addr);
        Member("port", l.Port);
        Member("certs", l.Certs);
        Member("client-auth", l.ClientAuth);
        Member("client-verify", l.ClientVerify);
        Member("ca", l.CACerts);
        if (!display_) Member("ca_pem", l.CADatas);
        Member("custom", l.Custom);
        Member("handshake-timeout", l.HandshakeTimeout);
        Member("idle-timeout", l.IdleTimeout);
        Member("max-connections", l.MaxConnections);
        Member("accept-proxy", l.AcceptProxy);
        Member("reuse-port", l.ReusePort);
        PeerCheckMembers(l);
        Member("accept-proxy-from", l.AcceptProxyFrom);
        Member("socket-mode", l.SocketMode);
        Member("keepalive", l.Keepalive);
        Member("user-timeout", l.UserTimeout);
        Member("server-names", l.ServerNames);
        Member("passthrough", l.Passthrough);
        Close();
    }
    void Write(const TCPConnect& c) {
        Open();
        Member("address", c.Addr);
        Member("port", c.Port);
        Member("timeout", c.Timeout);
        Member("tls", c.ConnectTLS);
        Member("server-name", c.ServerName);
        Member("certs", c.Certs);
        Member("server-verify", c.ServerVerify);
        Member("ca", c.CACerts);
        if (!display_) Member("ca_pem", c.CADatas);
        Member("custom", c.Custom);
        Member("proxy-protocol", c.ProxyProtocol);
        PeerCheckMembers(c);
        Member("keepalive", c.Keepalive);
        Member("user-timeout", c.UserTimeout);
        Member("servers", c.Servers);
        Member("balance", c.Balance);
        Member("health-check", c.HealthCheck);
        Close();
    }
    // Who may connect, the same keys in the same order on both sides.
    template <class Side>
    void PeerCheckMembers(const Side& side) {
        // These keys fall in the middle of both sides' output, so adding one here changes the
        // layout of the listen and the connect record alike.
        Member("allow", side.Allow);
        Member("pin-sha256", side.PinSha256);
        Member("crl", side.Crl);
        if (!display_) Member("crl_pem", side.CrlDatas);
    }
    void Write(const CertKeyPair& p) {
        Open();
        Member("cert", p.CertFile);
        Member("key", p.KeyFile);
        // Both PEM texts are left out together for display, as Loaded does on the way in.
        if (!display_) {
            Member("cert_pem", p.CertPem);
            Member("key_pem", p.KeyPem);
        }
        Member("passphrase", p.Passphrase);
        Close();
    }
    void Write(const CertItem& i) {
        Open();
        Member("cert", i.CertFile);
        if (!display_) Member("cert_pem", i.CertPem);
        Close();
    }
    // The overloads from here on end the recursion by writing scalars. A bare string literal must
    // not be passed to Write: a pointer converts to bool more readily than to std::string, so it
    // would come out as true.
    void Write(const std::string& s) { WriteJsonString(out_, s); }
    void Write(int32_t n) { out_ += std::to_string(n); }
    void Write(bool b) { out_ += b ? "true" : "false"; }
    // Two fixed words that need no escaping, so they carry their quotes with them.
    void Write(ProxyHeaderVersion v) { out_ += v == ProxyHeaderVersion::V1 ? "\"v1\"" : "\"v2\""; }
    void Write(BalanceMode m) { WriteJsonString(out_, BalanceName(m)); }

    template <class T>
    void Write(const List<T>& list) {
        // Tested before empty(), so that a null list is not written as "[]".
        if (list.null()) {
            out_ += "null";
        } else if (list.empty()) {
            // Written on one line; going through Open and Close would put a line break between the
            // brackets.
            out_ += "[]";
        } else {
            Open('[');
            for (const T& item : list) {
                // Places the comma and the line break before Write adds the element, which may
                // itself open a deeper level.
                Item();
                Write(item);
            }
            Close(']');
        }
    }

    // Records and lists open at the end of the current line; their items go one level deeper.
    void Open(char bracket = '{') {
        out_ += bracket;
        ++depth_;
        // The new level starts with no items, so its first one gets no comma.
        first_.push_back(true);
    }
    void Close(char bracket = '}') {
        // The depth drops before the line break, so the bracket lines up with the line that opened
        // it. Calls must pair up with Open, or first_ and the indentation go wrong for the rest of
        // the text.
        --depth_;
        first_.pop_back();
        NewLine();
        out_ += bracket;
    }
    void Item() {
        // Commas go in front of items, not after them, so nothing needs to know which item is
        // last.
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        NewLine();
    }
    // Optional members are written only when set, so a record without them encodes as it always did.
    template <class T>
    void Member(std::string_view key, const std::optional<T>& value) {
        // The value inside goes to the overload below. An unset member calls no Item(), so it
        // leaves no stray comma or blank line.
        if (value) Member(key, *value);
    }
    template <class T>
    void Member(std::string_view key, const T& value) {
        Item();
        out_ += '"';
        // The key is written without escaping, so it must hold no quotes, backslashes or control
        // characters.
        out_ += key;
        out_ += "\": ";
        Write(value);
    }
    void NewLine() {
        out_ += '\n';
        // With an empty unit the line breaks remain and only the indentation goes.
        for (int i = 0; i < depth_; ++i) out_ += unit_;
    }

    std::string out_;
    std::string_view unit_;
    bool display_;
    int depth_ = 0;
    // One entry per open bracket, true until that level has its first item.
    std::vector<bool> first_;
};

}  // namespace

// Appends s to out as a quoted JSON string. It copes with text that is not valid UTF-8, so the
// result is valid whatever s holds.
void WriteJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t pos = 0; pos < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c >= 0x80) {
            const size_t len = Utf8SequenceLength(s, pos);
            if (len == 0) {
                // One bad byte becomes one replacement character, and reading resumes at the next
                // byte. Here len is 0, so the addition after the branches moves nothing more.
                out += "\\ufffd";
                ++pos;
            } else if (s.substr(pos, len) == "\u2028") {
                // U+2028 and U+2029 are legal in JSON, but older JavaScript treats them as line
                // ends inside a string literal, so they are escaped like the HTML characters
                // below.
                out += "\\u2028";
            } else if (s.substr(pos, len) == "\u2029") {
                out += "\\u2029";
            } else {
                // Other characters beyond ASCII are copied whole, not escaped.
                out.append(s, pos, len);
            }
            pos += len;
            continue;
        }
        // Moved on before the switch, which works on the copy in c.
        ++pos;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                // Kept out of the raw text so that the JSON is safe to embed in HTML and scripts.
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Decodes into cfg in place: members the text does not name keep their values, and after an error
// cfg may hold what was read before it, so a caller that needs the old state must decode into a
// separate Config.
Result<void> DecodeConfig(std::string_view text, Config& cfg, bool display, const SourceMap* map, ValuePlaces* places) {
    // Runs first so that the parser, whose own messages can quote raw bytes, does not meet invalid
    // UTF-8.
    if (auto bad = CheckUtf8(text, map)) return Err(std::move(*bad));
    Decoder decoder(cfg, display, places);
    decoder.SetSource(text, map);
    const char* begin = text.data();
    // The parser also refuses anything but white space after the root object. Both iterators
    // report to the decoder's mark, which SetSource has set to the start of the text.
    const bool ok = nlohmann::json::sax_parse(CountingIterator(begin, decoder.mark()),
                                              CountingIterator(begin + text.size(), decoder.mark()), &decoder);
    // A failed callback has left its message in the decoder; the general text covers a parser that
    // stops without one.
    if (!ok || decoder.error()) {
        return Err(decoder.error() ? *decoder.error() : Error{"json: invalid configuration text"});
    }
    return {};
}

// Returns the text without a line break at the end, since Close writes the last brace and nothing
// after it.
std::string EncodeConfig(const Config& cfg, std::string_view indentUnit, bool display) {
    Encoder encoder(indentUnit, display);
    encoder.Write(cfg);
    return encoder.Take();
}

// Indents by four spaces and leaves display at its declared default.
std::string String(const Config& cfg) { return EncodeConfig(cfg, "    "); }

}  // namespace ferri
