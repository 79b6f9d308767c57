// Command-line options: the table, the single-token flag parser, the run-mode exclusivity check.
#include "cli/options.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace ferri {

namespace {

// Parsing and the usage listing both work from one table of these entries, so an option added
// there is accepted and listed without further code. The flag is a pointer to a member of Options,
// through which the parser sets the right bool without a branch per option. A null flag marks the
// option that takes text: its value goes to opts.config, and the listing adds "string" after its
// name.
struct OptionDef {
    std::string_view name;
    std::string_view help;
    bool Options::*flag;  // null for the one text option
};

// In byte order of the names: the listing shows them in this order.
constexpr std::array<OptionDef, 10> kOptions{{
    {"check", "Check the configuration, its files and its endpoints, then exit.", &Options::check},
    {"config", "Specify a configuration file.", nullptr},
    {"daemon", "Create fork process with configured user and group (internal used).", &Options::daemon},
    {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
    {"help", "Display the usage.", &Options::help},
    {"mono", "Disable to colorize the output.", &Options::mono},
    {"passphrase", "Whether to display pass phrase when displaying configuration.", &Options::passphrase},
    {"show-pid", "Show process ID.", &Options::showPid},
    {"showcfg", "Show current configuration.", &Options::showcfg},
    {"version", "Display version information.", &Options::version},
}};

// Matches the whole name, with case: there are no abbreviations. The result points into the static
// table and stays valid, null meaning unknown.
const OptionDef* FindOption(std::string_view name) {
    for (const auto& def : kOptions) {
        if (def.name == name) return &def;
    }
    return nullptr;
}

// Accepts exactly these spellings. Others, such as "yes", "tRUE" or an empty text, give no value,
// which the parser turns into an error.
std::optional<bool> ParseBool(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (v == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (v == f) return false;
    }
    return std::nullopt;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or -1 (len 1) for an
// invalid, overlong, surrogate or out-of-range sequence.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t& len) {
    len = 1;
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    size_t need;
    int32_t cp;
    int32_t min;
    if (c < 0x80) return c;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and bytes from
    // F5 up would go past 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // The last byte needed is s[i + need], so it has to lie inside the text before the loop reads
    // it.
    if (i + need >= s.size()) return -1;
    for (size_t k = 1; k <= need; ++k) {
        if ((b(k) & 0xC0) != 0x80) return -1;
        // Each following byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The minimum catches overlong forms the first byte lets through: E0 80 AF decodes to 0x2F,
    // below the 0x800 that three bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    len = need + 1;
    return cp;
}

// Spaces other than the blank, format characters and private-use characters are not shown as
// they are, although the C library counts them as printable.
bool HiddenInQuotes(int32_t r) {
    struct Range {
        int32_t lo, hi;
    };
    static constexpr Range kHidden[] = {
        {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
        {0xE000, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    return std::any_of(std::begin(kHidden), std::end(kHidden), [r](Range g) { return r >= g.lo && r <= g.hi; });
}

// Decides whether QuoteText shows a character as it is. ASCII is settled by range, 0x80 to 0x9F
// are controls, and the rest is up to the C library after the hidden ranges are taken out.
bool PrintableRune(int32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r < 0xA0 || HiddenInQuotes(r)) return false;
    // Created once and kept for the life of the process. Naming the locale makes the answer
    // independent of the one the process runs under. If the system lacks it, the remaining
    // characters count as printable.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return true;
    return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0x85 with 4 digits
// gives "0085".
void AppendHex(std::string& out, uint32_t v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string QuoteText(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const int32_t r = DecodeUtf8(text, i, len);
        // An invalid byte is escaped alone and decoding starts again at the next one, so a broken
        // sequence does not swallow the valid text after it.
        if (r < 0) {
            out += "\\x";
            AppendHex(out, static_cast<unsigned char>(text[i]), 2);
            i += 1;
            continue;
        }
        // Tested before printability, since both characters are printable and would otherwise go
        // out without their backslash.
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (PrintableRune(r)) {
            out.append(text.substr(i, len));
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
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
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < 0x20 || r == 0x7F) {
                        out += "\\x";
                        AppendHex(out, static_cast<uint32_t>(r), 2);
                    } else if (r < 0x10000) {
                        out += "\\u";
                        AppendHex(out, static_cast<uint32_t>(r), 4);
                    } else {
                        out += "\\U";
                        AppendHex(out, static_cast<uint32_t>(r), 8);
                    }
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string OptionListing(const std::string& prog) {
    std::string out = "Usage of " + prog + ":\n";
    for (const auto& def : kOptions) {
        out.append("  -").append(def.name);
        if (def.flag == nullptr) out.append(" string");
        out.append("\n    \t").append(def.help).append("\n");
    }
    return out;
}

// Walks the arguments in order and writes each value as it is met, so a repeated option keeps its
// last value, and options before a faulty one are already set when the error comes back. No result
// means that the program may go on. Every error has exit status 2 and is followed by the full
// listing.
std::optional<ParseStop> ParseOptions(const std::vector<std::string>& args, const std::string& prog, Options& opts) {
    const auto fail = [&](const std::string& line) { return ParseStop{2, line + "\n" + OptionListing(prog)}; };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The first argument that is no option ends parsing, and so does a single "-".
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options and is itself consumed
            dashes = 2;
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        // Catches "---x" and "-=x". The name is not empty here: the checks above leave at least
        // one character after the dashes.
        if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

        bool hasValue = false;
        std::string_view value;
        // Splits at the first "=", so "--config=a=b" has the value "a=b". "--config=" has an empty
        // value, which still counts as given.
        if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        const OptionDef* def = FindOption(name);
        if (def == nullptr) {
            // "h" is not in the table, so it ends up here and prints the listing with status 0,
            // while "help" is found in the table and sets its flag.
            if (name == "h" || name == "help") return ParseStop{0, OptionListing(prog)};
            return fail("flag provided but not defined: -" + std::string(name));
        }
        // A bool option takes a value only after "=". In "--mono false" the option is turned on,
        // and "false" then ends parsing as the first argument that is no option.
        if (def->flag != nullptr) {
            bool on = true;
            if (hasValue) {
                auto parsed = ParseBool(value);
                if (!parsed) {
                    return fail("invalid boolean value " + QuoteText(value) + " for -" + std::string(name) +
                                ": parse error");
                }
                on = *parsed;
            }
            opts.*(def->flag) = on;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
            // The next argument is taken whatever it looks like: "--config --check" sets the file
            // name to "--check". Moving i on keeps it from being parsed again.
            value = args[++i];
        }
        opts.config = std::string(value);
    }
    return std::nullopt;
}

// Counts options that choose what the program does; mono, passphrase, showPid and config only
// modify a run and are left out. It judges nothing itself: a result above 1 means that modes were
// combined. A new run mode has to be added to this sum by hand.
int RunModeCount(const Options& o) {
    return int{o.foreground} + int{o.daemon} + int{o.showcfg} + int{o.help} + int{o.version} + int{o.check};
}

// The object is created at the first call, and the reference stays valid from then on.
Options& GlobalOptions() {
    static Options options;
    return options;
}

// Just the presence of text counts, not its meaning: NO_COLOR=0 asks for no colour too.
bool NoColorWanted() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

}  // namespace ferri
