// Terminal rendering of indented JSON text: escape decoding, line wrapping, plain and colour renderers.
#include "console/json_view.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <vector>

namespace ferri {

namespace {

// Cuts at every separator; a separator at the end yields an empty last part.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view sep) {
    // The parts are views into text, which must outlive them. An empty text gives one empty part;
    // sep must not be empty, or the search would not advance.
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(sep, pos);
        if (hit == std::string_view::npos) break;
        parts.push_back(text.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    parts.push_back(text.substr(pos));
    return parts;
}

std::string_view trimBlanks(std::string_view s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

std::string_view trimWhite(std::string_view s) {
    constexpr std::string_view white = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(white);
    return s.substr(first, last - first + 1);
}

bool isString(std::string_view value) {
    const size_t first = value.find_first_not_of(' ');
    return first != std::string_view::npos && value[first] == '"';
}

// The two characters backslash and "n": a line break inside a JSON string.
constexpr std::string_view kEscapedLf = "\\n";

// The kinds of line that pass through whole when no array is being listed.
enum class LineKind { Comment, LoneBracket, Closing, Other };

LineKind kindOf(std::string_view line) {
    const std::string_view t = trimBlanks(line);
    if (t.starts_with("//") || t.starts_with("#")) return LineKind::Comment;
    if (t == "{" || t == "[" || t == "]" || t == "}") return LineKind::LoneBracket;
    if (t == "]," || t == "},") return LineKind::Closing;
    return LineKind::Other;
}

// One walk over the lines for both renderers; the sink decides how each piece looks.
template <class Sink>
void walk(std::string_view text, int width, Sink& sink) {
    // Column where the last named value began: after two blanks, "a", a colon and a blank it is 7.
    // Array elements have no name and wrap with the column of their "[".
    int valueColumn = 0;
    bool arrayMode = false;
    for (std::string_view line : splitAll(text, "\n")) {
        std::string_view value;
        bool comma = false;
        // While an array is listed, a line is taken whole as an element, so a ": " inside a string
        // does not split it into name and value. An element with a trailing comma keeps the mode,
        // one without ends it, and the "]" below is then an ordinary lone bracket.
        if (arrayMode) {
            value = line;
            if (value.ends_with(',')) {
                value.remove_suffix(1);
                comma = true;
            } else {
                arrayMode = false;
            }
        } else {
            const LineKind kind = kindOf(line);
            if (kind == LineKind::Comment) {
                sink.comment(line);
                continue;
            }
            if (kind == LineKind::LoneBracket) {
                sink.loneBracket(line);
                continue;
            }
            if (kind == LineKind::Closing) {
                sink.closing(line);
                continue;
            }
            const size_t colon = line.find(": ");
            if (colon != std::string_view::npos) {
                sink.name(line.substr(0, colon));
                valueColumn = static_cast<int>(colon) + 2;
                value = line.substr(colon + 2);
                if (value == "{" || value == "[") {
                    sink.opening(value);
                    // Only "[" starts a listing; the members of an object carry names of their
                    // own. opening has ended the line, so the comma call below is skipped.
                    arrayMode = value == "[";
                    continue;
                }
            } else {
                value = line;
            }
            if (value.ends_with(',')) {
                value.remove_suffix(1);
                comma = true;
            }
        }

        if (value == "true" || value == "false") {
            sink.flag(value);
        } else if (value == "null") {
            sink.null(value);
        } else if (isString(value) && value.find(kEscapedLf) == std::string_view::npos) {
            sink.string(multiLines(decodeEscapeText(value), valueColumn, width, ""));
        } else if (isString(value)) {
            // Parts of a string with line breaks line up one column right of its opening quote.
            const size_t k = line.find(trimWhite(value));
            // With the quote at k = 7, later parts get 8 blanks. width plays no part here: the
            // string breaks only at its own \n escapes.
            const std::string lead(k + 1, ' ');
            const auto parts = splitAll(value, kEscapedLf);
            for (size_t i = 0; i < parts.size(); ++i) {
                const std::string part = (i == 0 ? std::string() : lead) + decodeEscapeText(parts[i]);
                // The last part gets no line feed, so that a comma can still follow the closing
                // quote.
                sink.stringPart(part, i + 1 < parts.size());
            }
        } else if (value == "[]" || value == "{}" || trimWhite(value) == "{") {
            // An object inside an array arrives as an indented "{" without a comma, which has just
            // ended the listing; hence the trimmed comparison.
            sink.bracketValue(value);
        } else {
            sink.other(value);
        }
        sink.comma(comma ? "," : "");
    }
}

// What walk expects of a sink: comment, loneBracket, closing and opening write a whole line, while
// name and the value calls leave the line open until comma ends it, which is why comma is called
// even with an empty text. name puts back the ": " that walk cut off.
struct PlainSink {
    std::string out;
    void comment(std::string_view line) { line_(line); }
    void loneBracket(std::string_view line) { line_(line); }
    void closing(std::string_view line) { line_(line); }
    void name(std::string_view n) { out.append(n).append(": "); }
    void opening(std::string_view b) { line_(b); }
    void flag(std::string_view v) { out += v; }
    void null(std::string_view v) { out += v; }
    void string(const std::string& v) { out += v; }
    void stringPart(const std::string& part, bool lineFeed) {
        out += part;
        if (lineFeed) out += '\n';
    }
    void bracketValue(std::string_view v) { out += v; }
    void other(std::string_view v) { out += v; }
    void comma(std::string_view c) { line_(c); }

  private:
    void line_(std::string_view s) { out.append(s).append("\n"); }
};

// Each piece sets its own colour and resets it, so none depends on what came before. keyColor has
// to be set before walk runs, as ColorJSON does.
struct ColorSink {
    std::string out;
    std::string keyColor;

    void comment(std::string_view line) { piece("37", line, true); }
    void loneBracket(std::string_view line) { piece("35;1", line, true); }
    void closing(std::string_view line) {
        // The comma piece keeps anything after the comma, so that no text is dropped.
        const size_t comma = line.rfind(',');
        // walk passes only lines that trim to "]," or "},", so a comma is found; without one,
        // line.substr(comma) would throw.
        out += fmt::sprintf("%c[%sm%s%c[%sm%s%c[0m\n", 27, "35;1", line.substr(0, comma), 27, "31;1",
                            line.substr(comma), 27);
    }
    void name(std::string_view n) {
        out += fmt::sprintf("%c[%sm%s%c[%sm%s%c[0m", 27, keyColor, n, 27, "31;1", ": ", 27);
    }
    void opening(std::string_view b) { piece("35;1", b, true); }
    void flag(std::string_view v) { piece("32", v, false); }
    void null(std::string_view v) { piece("38;5;209", v, false); }
    void string(const std::string& v) { piece("38;5;33", v, false); }
    void stringPart(const std::string& part, bool lineFeed) { piece("38;5;33", part, lineFeed); }
    void bracketValue(std::string_view v) { piece("35;1", v, false); }
    void other(std::string_view v) { piece("38;5;205", v, false); }
    void comma(std::string_view c) { piece("31;1", c, true); }

  private:
    void piece(std::string_view colour, std::string_view text, bool lineFeed) {
        // The line feed comes after the reset, so the colour does not reach into the next line.
        // The text is an argument, not part of the format, so a % in it prints as it is.
        out += fmt::sprintf(lineFeed ? "%c[%sm%s%c[0m\n" : "%c[%sm%s%c[0m", 27, colour, text, 27);
    }
};

}  // namespace

std::string decodeEscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        // Only these three escapes, in lower-case hex and six bytes each, are decoded. The rest,
        // such as \n and \", stay as written, so decoding adds no line break or bare quote.
        if (rest.starts_with("\\u0026")) {
            out += '&';
        } else if (rest.starts_with("\\u003c")) {
            out += '<';
        } else if (rest.starts_with("\\u003e")) {
            out += '>';
        } else {
            out += text[i++];
            continue;
        }
        i += 6;
    }
    return out;
}

std::string multiLines(std::string_view text, int indent, int width, std::string_view marker) {
    // Width 0 turns wrapping off, and line breaks in text then pass through unchanged.
    if (width == 0) return std::string(text);
    // For width 20 and indent 8, c is 8, the first chunk gets 10 bytes and later ones 9 behind 9
    // blanks, so 25 bytes become 10, 9 and 6. The cap at half the width keeps room under deep
    // indents: indent 15 gives c = 10 and 7 bytes a line instead of 2.
    const int c = std::max(0, std::min(width / 2, indent));
    // Outside the documented range the budgets are held where the cutting still ends.
    const size_t first = static_cast<size_t>(std::max(0, width - indent - 2));
    // At least 1, since with a budget of 0 rest would never shrink and the loop would not end. The
    // first budget may be 0 because it is used once; the text then starts on the second line.
    const size_t cont = static_cast<size_t>(std::max(1, width - c - 3));
    const std::string lead(static_cast<size_t>(c) + 1, ' ');

    std::string out;
    const auto pieces = splitAll(text, "\n");
    bool firstChunk = true;
    for (size_t p = 0; p < pieces.size(); ++p) {
        std::string piece(pieces[p]);
        // splitAll removed the real line feed; the two characters \n stand in its place and count
        // toward the budget.
        if (p + 1 < pieces.size()) piece += kEscapedLf;
        std::string_view rest = piece;
        do {
            const size_t budget = firstChunk ? first : cont;
            const std::string_view chunk = rest.substr(0, std::min(budget, rest.size()));
            rest.remove_prefix(chunk.size());
            if (!firstChunk) out += lead;
            out += chunk;
            firstChunk = false;
            // The last chunk of the last piece is left open, so that the caller can add a comma
            // behind it.
            if (!rest.empty() || p + 1 < pieces.size()) out.append(" ").append(marker).append("\n");
        } while (!rest.empty());
    }
    return out;
}

std::string PlainJSON(std::string_view text, int width) {
    PlainSink sink;
    walk(text, width, sink);
    return std::move(sink.out);
}

std::string ColorJSON(std::string_view text, std::string_view keyColor, int width) {
    ColorSink sink;
    sink.keyColor = keyColor.empty() ? "34" : std::string(keyColor);
    walk(text, width, sink);
    // walk has already ended the last line, so this closes the coloured output with an empty line,
    // which PlainJSON does not add.
    sink.out += '\n';
    return std::move(sink.out);
}

}  // namespace ferri
