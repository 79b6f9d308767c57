// Fuzzes the hand-over encoding: records built from the input, with arbitrary bytes in every text,
// must encode to the line layout and decode back equal, invalid UTF-8 coming back as U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_codec.hpp"

namespace {

using namespace ferri;

// Calls abort so that a failed check ends the run as a crash and libFuzzer keeps the input that
// caused it.
void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "hand-over round trip broken: %s\n", what);
        std::abort();
    }
}

// An independent reading of UTF-8: decode the code point first, then reject overlong forms,
// surrogates and values past U+10FFFF. Each byte that starts no valid sequence becomes U+FFFD.
std::string Sanitized(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        uint32_t cp = 0;
        // The lead byte gives the sequence length and its payload bits. A stray continuation byte
        // (0x80 to 0xBF) or one from 0xF8 up matches no branch and leaves len at 0, which marks it
        // invalid.
        if (b < 0x80) {
            len = 1, cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07;
        }
        // The bound comes before any s[i + k] is read, so a sequence cut off by the end of the
        // text is invalid instead of being read past the end.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs each length, indexed by len. The bytes C0 AF decode to
        // 0x2F with len 2, below 0x80, so they are overlong.
        static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so the bytes after a bad lead are judged again on their
            // own: ED A0 80 decodes to the surrogate 0xD800 and comes back as three U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// At most 48 bytes per text, so that one field cannot use up a long input; once the input runs
// out, the texts are empty.
std::string Text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(48); }

// Draws a reset list, an empty one or one with one to three elements, so the round trip meets an
// unset list and an empty one as separate cases.
template <class T, class Make>
void Fill(List<T>& list, FuzzedDataProvider& in, Make make) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            list.reset();
            break;
        case 1:
            list.clear();
            break;
        default:
            list.clear();
            for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) list.push_back(make());
    }
}

// The first draw decides absence and the second the value, so unset, false and true all occur.
std::optional<bool> MaybeBool(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return std::nullopt;
    return in.ConsumeBool();
}
std::optional<std::string> MaybeText(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return std::nullopt;
    return Text(in);
}

// Braced initialisers are evaluated left to right, so the draws happen in a fixed order and a
// saved input rebuilds the same record.
CertKeyPair Pair(FuzzedDataProvider& in) { return {Text(in), Text(in), Text(in), Text(in), Text(in)}; }
CertItem Item(FuzzedDataProvider& in) { return {Text(in), Text(in)}; }

Tunnel MakeTunnel(FuzzedDataProvider& in) {
    Tunnel t;
    TCPListen& l = t.Listen;
    l.Addr = Text(in);
    // Any 32-bit value goes in, negative ones included. Expect leaves numbers alone, so they must
    // come back exactly.
    l.Port = in.ConsumeIntegral<int32_t>();
    Fill(l.Certs, in, [&] { return Pair(in); });
    l.ClientAuth = Text(in);
    l.ClientVerify = Text(in);
    Fill(l.CACerts, in, [&] { return Text(in); });
    Fill(l.CADatas, in, [&] { return Item(in); });
    l.Custom = Text(in);
    l.AcceptProxy = MaybeBool(in);
    l.ReusePort = MaybeBool(in);
    TCPConnect& c = t.Connect;
    c.Addr = Text(in);
    c.Port = in.ConsumeIntegral<int32_t>();
    c.Timeout = in.ConsumeIntegral<int32_t>();
    c.ConnectTLS = in.ConsumeBool();
    c.ServerName = Text(in);
    Fill(c.Certs, in, [&] { return Pair(in); });
    c.ServerVerify = Text(in);
    Fill(c.CACerts, in, [&] { return Text(in); });
    Fill(c.CADatas, in, [&] { return Item(in); });
    c.Custom = Text(in);
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 1:
            c.ProxyProtocol = ProxyHeaderVersion::V1;
            break;
        case 2:
            c.ProxyProtocol = ProxyHeaderVersion::V2;
            break;
        // A draw of 0 leaves ProxyProtocol as a new Tunnel has it.
        default:
            break;
    }
    return t;
}

// What the record should read back as: every text sanitised; in display form also without loaded data.
void Expect(Config& c, bool display) {
    auto fix = [](std::string& s) { s = Sanitized(s); };
    auto pair = [&](CertKeyPair& p) {
        fix(p.CertFile), fix(p.KeyFile), fix(p.CertPem), fix(p.KeyPem), fix(p.Passphrase);
        // File names and the pass phrase stay in the display form; only the PEM texts are emptied.
        if (display) p.CertPem.clear(), p.KeyPem.clear();
    };
    // Generic because the listen and connect sides are different types that share these members.
    auto side = [&](auto& s) {
        fix(s.Addr), fix(s.Custom);
        for (CertKeyPair& p : s.Certs) pair(p);
        for (std::string& ca : s.CACerts) fix(ca);
        for (CertItem& i : s.CADatas) fix(i.CertFile), fix(i.CertPem);
        // Reset, not cleared: in the display form even a list that was set but empty reads back as
        // unset.
        if (display) s.CADatas.reset();
    };
    fix(c.User), fix(c.Group);
    if (c.TicketKeys) fix(*c.TicketKeys);
    if (c.TicketKeyData) fix(*c.TicketKeyData);
    if (display) c.TicketKeyData.reset();
    for (Tunnel& t : c.Tunnels) {
        side(t.Listen), side(t.Connect);
        fix(t.Listen.ClientAuth), fix(t.Listen.ClientVerify);
        fix(t.Connect.ServerName), fix(t.Connect.ServerVerify);
    }
}

// Every line but the first and last is whole units of indent followed by a member, an element or a
// closing bracket, so the preprocessor sees no comment, include or continued line in it.
void CheckLayout(const std::string& text, std::string_view unit) {
    Require(text.starts_with("{\n") && text.ends_with("\n}"), "text does not open and close on its own lines");
    size_t start = 2;
    // The last character is the closing brace, so the loop stops there, and find always meets the
    // line feed before it. For "{\n}" the start is already 2, the brace's index, and no line is
    // checked.
    while (start < text.size() - 1) {
        const size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, end - start);
        size_t levels = 0;
        while (line.starts_with(unit)) line.remove_prefix(unit.size()), ++levels;
        // The deepest path has six levels: Tunnels, a tunnel, its side, that side's Certs, a pair,
        // a text of the pair.
        Require(levels > 0 && levels <= 6, "line with a wrong indent");
        // Spaces left over from a partial unit fail here too, as they become the line's first
        // character.
        Require(!line.empty() && std::string_view("\"{}]").find(line[0]) != std::string_view::npos,
                "line starts with an unexpected character");
        Require(!line.ends_with(" \\"), "line ends like a continued line");
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static constexpr std::string_view units[] = {" ", "    ", "\t"};
    const std::string_view unit = units[in.ConsumeIntegralInRange(0, 2)];
    Config cfg;
    cfg.User = Text(in);
    cfg.Group = Text(in);
    Fill(cfg.Tunnels, in, [&] { return MakeTunnel(in); });
    cfg.TicketKeys = MaybeText(in);
    cfg.TicketKeyData = MaybeText(in);

    // The display expectation is built once, since both rounds compare their display decode with
    // it.
    Config shown = cfg;
    Expect(shown, true);
    for (bool display : {false, true}) {
        const std::string text = EncodeConfig(cfg, unit, display);
        CheckLayout(text, unit);
        // Expect edits in place, so each round starts from a new copy of cfg.
        Config want = cfg;
        Expect(want, display);
        Config back;
        // The full decoder reads both forms here; for the display text, the loaded data is simply
        // missing from the result.
        auto r = DecodeConfig(text, back);
        Require(r.has_value(), "encoded text does not decode");
        Require(back == want, "decoded record differs");
        // The display twins read either form alike.
        Config twin;
        // Given the full text, the display decoder must drop the loaded data itself, so the result
        // equals shown in both rounds.
        Require(DecodeConfig(text, twin, true).has_value() && twin == shown, "display decode differs");
    }
    return 0;
}
