// The configuration keys the program knows, level by level, and the written keys that look like a
// slip of one of them.
#include "check/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "config/preprocess.hpp"
#include "console/status.hpp"
#include "sys/paths.hpp"

namespace ferri {

namespace {

// Walks the JSON text of a configuration with a recursive reader and compares each key of a
// recognised record with a table of the keys that belong at that level. One cursor runs through
// the whole text, while the expected level, the written path and the tunnel number are handed down
// from value to value. A key absent from its level's row goes through a series of ever looser
// comparisons and yields at most one finding. Findings count only when the walk reaches the end of
// the text, so malformed input gives an empty result. The same findings can be turned into a
// detail text or printed as warnings with their place in the source.
struct LevelKeys {
    KeyLevel level;
    std::string_view name;
    std::vector<std::string_view> keys;
};

// Loaded data ("cert_pem", "key_pem", "ca_pem", "config_file", ...) is known too: the hand-over file
// carries it.
const std::array<LevelKeys, 6>& table() {
    // Row order and key order both matter, because searches stop at the first match. "address"
    // written at the top level is attributed to "listen", whose row precedes "connect", and
    // "ticketkeys" gets "ticket-keys" rather than the later "ticket_keys".
    static const std::array<LevelKeys, 6> levels{{
        {KeyLevel::Top,
         "the top level",
         {"user", "group", "tunnels", "drain-timeout", "log-connections", "metrics", "ticket-keys", "config_file",
          "ticket_keys", "start_report_fd", "log-timestamps", "pid-file", "log-file", "watch-files", "drain-grace"}},
        {KeyLevel::Tunnel, "a tunnel", {"listen", "connect", "name"}},
        {KeyLevel::Listen,
         "listen",
         {"address",
          "port",
          "certs",
          "client-auth",
          "client-verify",
          "ca",
          "ca_pem",
          "custom",
          "handshake-timeout",
          "idle-timeout",
          "max-connections",
          "accept-proxy",
          "reuse-port",
          "allow",
          "pin-sha256",
          "crl",
          "crl_pem",
          "accept-proxy-from",
          "socket-mode",
          "keepalive",
          "user-timeout",
          "server-names",
          "passthrough"}},
        {KeyLevel::Connect, "connect", {"address",        "port",          "timeout",    "tls",     "server-name",
                                        "certs",          "server-verify", "ca",         "ca_pem",  "custom",
                                        "proxy-protocol", "allow",         "pin-sha256", "crl",     "crl_pem",
                                        "keepalive",      "user-timeout",  "servers",    "balance", "health-check"}},
        {KeyLevel::CertEntry, "a certificate entry", {"cert", "key", "passphrase", "cert_pem", "key_pem"}},
        {KeyLevel::CaEntry, "a CA data entry", {"cert", "cert_pem"}},
    }};
    return levels;
}

// Changes ASCII letters only, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through unaltered.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Reduces a key to a form that ignores case, hyphens and underscores: "Drain_Timeout" and
// "drain-timeout" both become "draintimeout".
std::string letters(std::string_view s) {
    std::string out;
    for (char c : lower(s)) {
        if (c != '-' && c != '_') out += c;
    }
    return out;
}

// Expects a key already lowered; the table holds lower-case names, so an upper-case letter would
// never match.
bool knownAt(KeyLevel level, const std::string& lowerKey) {
    const auto& keys = KnownKeys(level);
    return std::find(keys.begin(), keys.end(), lowerKey) != keys.end();
}

// A JSON walker that knows where each key starts. The text has been decoded already at a start;
// anything it cannot follow ends the walk, and then nothing is reported.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : t_(text) {}

    // Findings in the order of the text, since a key is judged before its value is walked. The
    // string readers below have a parameter of the same name that hides this member.
    std::vector<KeyWarning> out;

    // Requires the whole text to be consumed; anything but white space after the top value makes
    // the walk fail.
    bool run() {
        ws();
        if (!value(Expect{Expect::kObject, KeyLevel::Top, false}, "", -1)) return false;
        ws();
        return i_ == t_.size();
    }

  private:
    // What the value about to be read holds: a record of a level, a list of such records, or
    // nothing of interest.
    struct Expect {
        // With kSkip the value is still walked, to keep the cursor right, but its keys are not
        // judged.
        enum Kind { kSkip, kObject, kList } kind = kSkip;
        KeyLevel level = KeyLevel::Top;
        // Set for the list whose index becomes the tunnel number, counted from 0. Outside that
        // list the number is -1.
        bool countTunnels = false;
    };
    // Bounds the recursion of objects and lists together. The 257th open bracket ends the walk,
    // and with it all findings.
    static constexpr int kMaxDepth = 256;

    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

    bool value(const Expect& e, const std::string& path, int tunnel) {
        ws();
        // A null level means the keys inside are read but not compared. This also covers an object
        // found where a list was expected.
        if (at('{')) return object(e.kind == Expect::kObject ? &e.level : nullptr, path, tunnel);
        if (at('[')) return list(e, path, tunnel);
        if (at('"')) return string(nullptr);
        const size_t from = i_;
        while (i_ < t_.size() && std::string_view(",]} \t\r\n").find(t_[i_]) == std::string_view::npos) ++i_;
        // Numbers and words such as true are skipped without checking their spelling, but at least
        // one character is needed. That is what rejects a missing value, as in {"port":}, and a
        // trailing comma in a list.
        return i_ > from;
    }

    bool object(const KeyLevel* level, const std::string& path, int tunnel) {
        if (++depth_ > kMaxDepth) return false;
        ++i_;
        ws();
        if (at('}')) return close();
        for (;;) {
            ws();
            if (!at('"')) return false;
            // Taken before the string is read, so a finding points at the opening quote of the
            // key.
            const size_t offset = i_;
            std::string key;
            if (!string(&key)) return false;
            ws();
            if (!at(':')) return false;
            ++i_;
            const std::string here = path.empty() ? key : path + "." + key;
            // Stays at kSkip for an unknown key, so a misspelt "tunels" gives one warning and
            // nothing for the keys beneath it.
            Expect inner;
            if (level != nullptr) {
                const std::string lk = lower(key);
                if (knownAt(*level, lk)) {
                    inner = descend(*level, lk);
                } else {
                    judge(key, *level, here, tunnel, offset);
                }
            }
            if (!value(inner, here, tunnel)) return false;
            ws();
            if (at(',')) {
                ++i_;
                continue;
            }
            if (at('}')) return close();
            return false;
        }
    }

    bool list(const Expect& e, const std::string& path, int tunnel) {
        if (++depth_ > kMaxDepth) return false;
        ++i_;
        ws();
        if (at(']')) return close();
        for (size_t n = 0;; ++n) {
            // Entries of an expected list are records of its level; a list found anywhere else
            // passes kSkip to its entries.
            const Expect inner = e.kind == Expect::kList ? Expect{Expect::kObject, e.level, false} : Expect{};
            // Inner lists keep the number of the tunnel around them: a key in
            // tunnels[2].listen.certs[0] is still reported for tunnel 2.
            const int where = e.kind == Expect::kList && e.countTunnels ? static_cast<int>(n) : tunnel;
            if (!value(inner, path + "[" + std::to_string(n) + "]", where)) return false;
            ws();
            if (at(',')) {
                ++i_;
                continue;
            }
            if (at(']')) return close();
            return false;
        }
    }

    // Steps over the closing bracket and undoes the depth count taken on entry. Failing paths skip
    // this, which is harmless because a failure ends the whole walk.
    bool close() {
        ++i_;
        --depth_;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool unit(unsigned& u) {
        if (i_ + 4 > t_.size()) return false;
        u = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(t_[i_ + static_cast<size_t>(k)]);
            if (h < 0) return false;
            u = u * 16 + static_cast<unsigned>(h);
        }
        i_ += 4;
        return true;
    }

    // Appends a code point as one to four bytes: U+00E9 becomes 0xC3 0xA9. The caller has already
    // replaced lone surrogates, and a pair yields at most U+10FFFF.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string at t_[i_] == '"'; its decoded text goes to out when asked for.
    bool string(std::string* out) {
        ++i_;
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                if (out != nullptr) *out += c;
                continue;
            }
            if (i_ >= t_.size()) return false;
            const char e = t_[i_++];
            if (e == 'u') {
                unsigned u = 0;
                if (!unit(u)) return false;
                // A high surrogate takes the low one after it; a lone one stands for U+FFFD.
                if (u >= 0xD800 && u < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                    i_ += 2;
                    unsigned low = 0;
                    if (!unit(low)) return false;
                    u = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
                } else if (u >= 0xD800 && u < 0xE000) {
                    u = 0xFFFD;
                }
                if (out != nullptr) utf8(*out, u);
                continue;
            }
            // The escaped character has been consumed by now, so an escaped quote cannot end the
            // string even when no text is wanted.
            if (out == nullptr) continue;
            switch (e) {
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                // Covers the quote, the backslash and the slash; an unknown escape is accepted too
                // and keeps its letter.
                default:
                    *out += e;
                    break;
            }
        }
        return false;
    }

    // Decides which known keys lead to a further level. Others, such as "servers" or
    // "health-check", give kSkip, so what they hold is never judged.
    static Expect descend(KeyLevel level, const std::string& key) {
        if (level == KeyLevel::Top && key == "tunnels") return {Expect::kList, KeyLevel::Tunnel, true};
        if (level == KeyLevel::Tunnel && key == "listen") return {Expect::kObject, KeyLevel::Listen, false};
        if (level == KeyLevel::Tunnel && key == "connect") return {Expect::kObject, KeyLevel::Connect, false};
        if ((level == KeyLevel::Listen || level == KeyLevel::Connect) && key == "certs")
            return {Expect::kList, KeyLevel::CertEntry, false};
        if ((level == KeyLevel::Listen || level == KeyLevel::Connect) && key == "ca_pem")
            return {Expect::kList, KeyLevel::CaEntry, false};
        return {};
    }

    // The order of the steps decides the advice. "cert" under "listen" is reported as a key of a
    // certificate entry, although "certs" is only one edit away, because the search of other
    // levels comes before the search for a near miss.
    void judge(const std::string& key, KeyLevel level, const std::string& path, int tunnel, size_t offset) {
        const std::string lk = lower(key);
        const std::string bare = letters(key);
        // The same letters as a key of this level, only cased or joined differently.
        for (auto known : KnownKeys(level)) {
            if (letters(known) == bare) return add(tunnel, path, key, known, false, {}, offset);
        }
        // A key of another level, written where it has no meaning.
        for (const auto& other : table()) {
            if (other.level == level) continue;
            for (auto known : other.keys) {
                if (known == lk || letters(known) == bare)
                    return add(tunnel, path, key, known, true, other.name, offset);
            }
        }
        // A slip of the keyboard: the closest key of this level within two edits. Keys of one or two
        // letters would resemble almost anything.
        if (bare.size() < 3) return;
        std::string_view best;
        // One more than the permitted two edits, so a distance of 3 or above never wins. The
        // strict comparison below keeps the earlier key on a tie.
        int bestDistance = 3;
        for (auto known : KnownKeys(level)) {
            const int d = EditDistance(lk, known, 2);
            if (d < bestDistance) best = known, bestDistance = d;
        }
        // A key that resembles nothing leaves no finding here.
        if (!best.empty()) add(tunnel, path, key, best, false, {}, offset);
    }

    void add(int tunnel, const std::string& path, const std::string& key, std::string_view known, bool misplaced,
             std::string_view belongsTo, size_t offset) {
        out.push_back(KeyWarning{tunnel, path, key, std::string(known), misplaced, std::string(belongsTo), offset});
    }

    // Not owned: the text must outlive the scanner.
    std::string_view t_;
    // Shared by all readers: each one starts on the first character of its token and, on success,
    // leaves the cursor just past the last.
    size_t i_ = 0;
    int depth_ = 0;
};

}  // namespace

std::string_view LevelName(KeyLevel level) {
    for (const auto& l : table()) {
        if (l.level == level) return l.name;
    }
    return {};
}

const std::vector<std::string_view>& KnownKeys(KeyLevel level) {
    for (const auto& l : table()) {
        if (l.level == level) return l.keys;
    }
    // A level without a row falls back to the top-level keys, since a reference must be returned;
    // LevelName gives an empty name instead.
    return table()[0].keys;
}

// An empty result means either that nothing was found or that the text could not be followed;
// callers cannot tell which.
std::vector<KeyWarning> ScanKeys(std::string_view json) {
    Scanner s(json);
    if (!s.run()) return {};
    return std::move(s.out);
}

std::string SlipDetail(const KeyWarning& w) {
    if (w.misplaced) {
        return fmt::format("key \"{}\" is not known here; \"{}\" is a key of {}, and here it is ignored", w.key,
                           w.suggestion, w.belongsTo);
    }
    return fmt::format("key \"{}\" is not known; did you mean \"{}\"? It is ignored", w.key, w.suggestion);
}

// Returns silently when the file cannot be read.
void warnKeySlips(const std::string& path, bool mono) {
    const auto source = ReadPreprocessed(path);
    if (!source) return;
    for (const auto& w : ScanKeys(source->text)) {
        // The offset counts into the preprocessed text, so it must be resolved with the map that
        // came with that same text.
        const std::string where = source->map.Describe(w.offset);
        if (w.misplaced) {
            OutputError(false, kWarn, mono,
                        "Key \"%s\" at %s is not known here; \"%s\" is a key of %s, and here it is ignored.", w.key,
                        where, w.suggestion, w.belongsTo);
        } else {
            OutputError(false, kWarn, mono, "Key \"%s\" at %s is not known; did you mean \"%s\"? It is ignored.", w.key,
                        where, w.suggestion);
        }
    }
}

}  // namespace ferri
