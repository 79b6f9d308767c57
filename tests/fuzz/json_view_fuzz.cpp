// Fuzzes the JSON renderers: the colour output minus its escape sequences is the plain output plus
// one line feed, and the line wrapper keeps every byte and every line inside the width.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/json_view.hpp"

namespace {

void Require(bool ok, const char* what, std::string_view text, int width) {
    if (ok) return;
    std::fprintf(stderr, "json_view fuzz: %s (width %d, %zu bytes)\n", what, width, text.size());
    std::abort();
}

// Removes every select-graphic-rendition sequence: escape, "[", parameters, "m".
std::string StripEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\x1b') {
            out += s[i];
            continue;
        }
        const size_t m = s.find('m', i);
        if (m == std::string_view::npos) break;
        i = m;
    }
    return out;
}

std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

// multiLines inside its documented range, with a one-character marker so that line ends show.
void CheckWrap(std::string_view text, int indent, int width) {
    const std::string out = ferri::multiLines(text, indent, width, "|");
    const int c = std::min(width / 2, indent);
    const std::string lead(static_cast<size_t>(c) + 1, ' ');

    std::string joined;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t lf = out.find('\n', pos);
        std::string_view line =
            std::string_view(out).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        const size_t shown = line.size() + (first ? static_cast<size_t>(indent) : 0);
        if (!first) {
            Require(line.starts_with(lead), "continuation line without its indent", text, width);
            line.remove_prefix(lead.size());
        }
        if (lf == std::string::npos) {
            joined.append(line);
            break;
        }
        Require(line.ends_with(" |"), "wrapped line without its marker", text, width);
        Require(shown <= static_cast<size_t>(width), "wrapped line wider than the width", text, width);
        line.remove_suffix(2);
        joined.append(line);
        pos = lf + 1;
        first = false;
    }
    Require(joined == Replace(text, "\n", "\\n"), "wrapping lost or changed bytes", text, width);
}

}  // namespace

// The first byte picks the width (0 or 7..200) and, for the wrapper, the indent; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int pick = data[0] % 195;
    const int width = pick == 0 ? 0 : pick + 6;
    std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    // An escape byte in the input would be taken for one of the renderer's own sequences.
    for (char& ch : text) {
        if (ch == '\x1b') ch = '?';
    }

    const std::string plain = ferri::PlainJSON(text, width);
    const std::string colour = ferri::ColorJSON(text, "", width);
    Require(StripEscapes(colour) == plain + "\n", "colour output differs from plain output", text, width);
    const std::string keyed = ferri::ColorJSON(text, "38;5;33", width);
    Require(StripEscapes(keyed) == plain + "\n", "key colour changed the text", text, width);
    Require(plain.empty() || plain.back() == '\n', "plain output does not end its last line", text, width);

    if (width >= 7) CheckWrap(text, data[1] % (width - 1), width);
    return 0;
}
