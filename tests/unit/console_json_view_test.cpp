// Tests of the JSON string layout and the plain and colour renderers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "console/json_view.hpp"

using namespace ferri;

namespace {

// Checks the JSON console renderers from the smallest unit up: escape decoding, then wrapping one
// string, then whole documents rendered plain and in colour. Table tests compare exact bytes, with
// helpers building the expected colour sequences. Two random tests then tie the renderers
// together: colour output with its sequences removed must equal the plain output plus one line
// feed. So the plain tables pin the layout, and the colour tables mainly pin which piece gets
// which colour. Random input comes from fixed seeds, so the same rounds are generated again on the
// next run.
std::string spaces(size_t n) { return std::string(n, ' '); }

// Splits at line feeds and keeps the part after the last one even when it is empty: "a\n" gives
// "a" and "", and empty text gives one empty line. The result therefore has at least one entry,
// and a final line feed counts as one more line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find('\n', pos);
        if (hit == std::string::npos) break;
        out.push_back(text.substr(pos, hit - pos));
        pos = hit + 1;
    }
    out.push_back(text.substr(pos));
    return out;
}

std::string stripEscapes(const std::string& text) {
    // Matches colour sequences alone, that is ESC, an opening bracket, digits and semicolons, then
    // m. Any other control sequence stays in the text and makes the comparison fail.
    static const std::regex sgr("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, sgr, "");
}

// The four piece formats of the colour renderer.
std::string piece(const std::string& colour, const std::string& text) {
    // Each piece ends with a full reset, so no colour runs on into the next piece or the next
    // line.
    return "\x1b[" + colour + "m" + text + "\x1b[0m";
}
std::string pieceLf(const std::string& colour, const std::string& text) { return piece(colour, text) + "\n"; }
// The colon and its blank belong to the name's piece. The colour changes to 31;1 without a reset
// in between, so there is one reset at the end instead of two.
std::string namePiece(const std::string& name, const std::string& colour = "34") {
    return "\x1b[" + colour + "m" + name + "\x1b[31;1m: \x1b[0m";
}
// For a closing bracket followed by a comma. One without a comma is expected as a simple pieceLf
// in 35;1, without an empty comma piece.
std::string closingPiece(const std::string& bracket) { return "\x1b[35;1m" + bracket + "\x1b[31;1m,\x1b[0m\n"; }

}  // namespace

// The raw strings hold the backslash sequences as they stand in JSON text, so the function is
// tested on undecoded input. Decoding is one pass over plain bytes with no view of JSON quoting.
TEST(DecodeEscapeText, RestoresOnlyTheThreeLowerCaseEscapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {R"("\u003cb\u003e")", R"("<b>")"},
        {R"(a\u0026b)", "a&b"},
        {R"(\u003C \u003E \u0026)", R"(\u003C \u003E &)"},     // upper-case hex is left alone
        {R"(\\u0026)", R"(\&)"},                               // an escaped backslash: only the six characters count
        {R"(\u0026u003c)", "&u003c"},                          // what was written is not scanned again
        {R"(\u0022 \n \t \u00e9)", R"(\u0022 \n \t \u00e9)"},  // every other escape passes
        {R"(\u003)", R"(\u003)"},                              // a cut-off escape at the end
        {"\\", "\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeEscapeText(c.in), c.want) << c.in;
}

// The text starts in column indent, so the first line takes F = width - indent - 2 bytes, the 2
// being the blank and the marker. Later lines begin after c + 1 blanks, where c = min(indent,
// width / 2), and take K = width - c - 3 bytes. With indent 16 and width 20, F = 2, c = 10 and K =
// 7: "aa", then seven and five b's, each after 11 blanks.
TEST(MultiLines, LaysOutByTheBudgets) {
    // A line feed in the text is shown as a backslash and n and also ends the line. Those two
    // characters count against the budget, and budgets count bytes, so a multi-byte character can
    // be split.
    struct Case {
        std::string name, text;
        int indent, width;
        std::string marker, want;
    } cases[] = {
        {"width 0 switches wrapping off", std::string(500, 'x'), 10, 0, "", std::string(500, 'x')},
        {"empty text", "", 5, 20, "", ""},
        {"exactly F bytes", "abcdefgh", 10, 20, "|", "abcdefgh"},
        {"one byte over F", "abcdefghi", 10, 20, "", "abcdefgh \n" + spaces(11) + "i"},
        {"ten letters", "abcdefghij", 2, 10, "", "abcdef \n   ghij"},
        {"continuation budget K", std::string(6, 'a') + std::string(5, 'b') + std::string(5, 'c') + "d", 2, 10, "",
         "aaaaaa \n   bbbbb \n   ccccc \n   d"},
        {"rest exactly K ends the piece", std::string(6, 'a') + std::string(5, 'b'), 2, 10, "", "aaaaaa \n   bbbbb"},
        {"indent above width/2 caps the continuation indent", std::string(8, 'a') + std::string(7, 'b'), 10, 20, "",
         // c = 10, F = 8, K = 7
         "aaaaaaaa \n" + spaces(11) + "bbbbbbb"},
        {"indent capped at width/2", std::string(2, 'a') + std::string(12, 'b'), 16, 20, "",
         // c = 10, F = 2, K = 7
         "aa \n" + spaces(11) + "bbbbbbb \n" + spaces(11) + "bbbbb"},
        {"line feed inside", "ab\ncd", 0, 20, "", "ab\\n \n cd"},
        {"final line feed", "ab\n", 4, 20, "", "ab\\n \n" + spaces(5)},
        {"only a line feed", "\n", 0, 10, "", "\\n \n "},
        {"marker on every line but the last", "abcdefghij", 2, 10, "~", "abcdef ~\n   ghij"},
        {"piece with its escape longer than F", "abcdef\ngh", 2, 10, "",
         // the appended backslash-n goes into the next chunk
         "abcdef \n   \\n \n   gh"},
        {"first budget 0", "abc", 8, 10, "", " \n" + spaces(6) + "ab \n" + spaces(6) + "c"},
        {"cut inside a multi-byte character", "\xc3\xa9\xc3\xa9\xc3\xa9", 0, 7, "", "\xc3\xa9\xc3\xa9\xc3 \n \xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(multiLines(c.text, c.indent, c.width, c.marker), c.want) << c.name;
}

TEST(MultiLines, OneCharacterMarkerFillsEveryLineButTheLastToTheWidth) {
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        // Widths run from 7 to 126. At 7, c is at most 3 and K is at least 7 - 3 - 3 = 1, so a
        // continuation line can take a byte whatever the indent; at width 6 and indent 3, K would
        // be 0.
        const int width = 7 + static_cast<int>(rng() % 120);
        // Stops at width - 2, where F is exactly 0 and the first line holds nothing but the blank
        // and the marker.
        const int indent = static_cast<int>(rng() % static_cast<unsigned>(width - 1));
        std::string text(rng() % 400, 'x');
        for (auto& ch : text) {
            if (rng() % 25 == 0) ch = '\n';
        }
        const auto out = lines(multiLines(text, indent, width, "|"));
        for (size_t i = 0; i + 1 < out.size(); ++i) {
            // The returned text leaves out the first line's indentation, since the caller has
            // already written up to that column. It is added here to compare with the width.
            const size_t len = out[i].size() + (i == 0 ? static_cast<size_t>(indent) : 0);
            ASSERT_TRUE(out[i].ends_with(" |"));
            // A line that ends a piece of the text may be shorter; every other one is full.
            if (out[i].ends_with("n |")) {  // the text holds only "x" and line feeds
                ASSERT_LE(len, static_cast<size_t>(width));
            } else {
                // Both budgets fill the width: indent + F + 2 on the first line and c + 1 + K + 2
                // on later ones.
                ASSERT_EQ(len, static_cast<size_t>(width))
                    << "line " << i << " width " << width << " indent " << indent;
            }
        }
        // Taking the layout apart again gives back the text.
        const size_t c = static_cast<size_t>(std::min(width / 2, indent)) + 1;
        // Joins the lines again without indentation and marker, which shows that no byte was lost,
        // doubled or moved at a cut.
        std::string back;
        for (size_t i = 0; i < out.size(); ++i) {
            std::string l = out[i];
            if (i > 0) {
                ASSERT_EQ(l.substr(0, c), spaces(c));
                l = l.substr(c);
            }
            // Removes the blank and the one-character marker; the last line carries neither.
            if (i + 1 < out.size()) l = l.substr(0, l.size() - 2);
            back += l;
        }
        std::string want;
        // The layout writes line feeds as two visible characters, so the expected text needs the
        // same replacement before comparing.
        for (char ch : text) want += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        ASSERT_EQ(back, want);
    }
}

// Lines that need no wrapping keep their bytes, apart from the three restored escapes, and the
// output ends with a line feed the input lacks. That is why empty text gives one line feed.
TEST(PlainJSON, PassesOrdinaryLinesThrough) {
    struct Case {
        std::string name, in, want;
    } cases[] = {
        {"short members and brackets",
         "{\n    \"user\": \"nobody\",\n    \"port\": 443,\n    \"tls\": true,\n    \"x\": null\n}",
         "{\n    \"user\": \"nobody\",\n    \"port\": 443,\n    \"tls\": true,\n    \"x\": null\n}\n"},
        {"comments, an empty line and a closing line",
         "{\n  // note\n  # hash\n\n    \"a\": {\n        \"b\": 1\n    },\n    \"c\": 2\n}",
         "{\n  // note\n  # hash\n\n    \"a\": {\n        \"b\": 1\n    },\n    \"c\": 2\n}\n"},
        {"[] and {} do not start an array", "{\n    \"a\": [],\n    \"b\": {},\n    \"c\": \"d\"\n}",
         "{\n    \"a\": [],\n    \"b\": {},\n    \"c\": \"d\"\n}\n"},
        {"escapes restored", R"(    "custom": "\u003cb\u003e \u0026 \u003C",)", "    \"custom\": \"<b> & \\u003C\",\n"},
        {"comma inside the quotes stays",
         R"(    "a": "x,",)"
         "\n"
         R"(    "b": "y,")",
         "    \"a\": \"x,\",\n    \"b\": \"y,\"\n"},
        {"array of objects: members are member lines",
         "    \"tunnels\": [\n        {\n            \"a\": \"\\u003c\",\n            \"b\": [\n                \"x\"\n"
         "            ]\n        },\n        {\n            \"c\": 1\n        }\n    ]",
         "    \"tunnels\": [\n        {\n            \"a\": \"<\",\n            \"b\": [\n                \"x\"\n"
         "            ]\n        },\n        {\n            \"c\": 1\n        }\n    ]\n"},
        {"comment in array mode is an element", "\"a\": [\n    // x,\n    \"\\u003c\"\n]",
         "\"a\": [\n    // x,\n    \"<\"\n]\n"},
        {"empty text", "", "\n"},
    };
    // At width 120 none of these values is long enough to wrap, so any difference comes from how
    // the lines are classified.
    for (const auto& c : cases) EXPECT_EQ(PlainJSON(c.in, 120), c.want) << c.name;
}

// The name takes 32 columns and the colon with its blank two more, so F = 120 - 34 - 2 = 84 and K
// = 120 - 34 - 3 = 83. The 300 bytes split into 84, 83, 83 and 50.
TEST(PlainJSON, WrapsLongStringsAtTheValueColumn) {
    // A value of 300 characters starting in column 34.
    const std::string name = spaces(8) + "\"" + std::string(22, 'k') + "\"";
    ASSERT_EQ(name.size(), 32u);
    std::string value = "\"";
    // A running alphabet instead of one repeated letter, so that a cut in the wrong place or a
    // repeated byte changes the text.
    for (int i = 0; i < 298; ++i) value += static_cast<char>('a' + i % 26);
    value += "\"";
    const std::string out = PlainJSON(name + ": " + value + ",", 120);

    // Continuations start in column 35, one past the value's opening quote, so they line up with
    // the text inside the quotes. The comma is not part of the wrapped value and follows the last
    // piece.
    const std::string want = name + ": " + value.substr(0, 84) + " \n" + spaces(35) + value.substr(84, 83) + " \n" +
                             spaces(35) + value.substr(167, 83) + " \n" + spaces(35) + value.substr(250) + ",\n";
    EXPECT_EQ(out, want);
    // The limit is 119, not 120: the plain renderer passes no marker, so a full line ends with the
    // blank and leaves the marker's column free.
    for (const auto& l : lines(out)) EXPECT_LE(l.size(), 119u);
}

// An element's own blanks count as part of the wrapped text, while the budgets come from the
// column of the member that opened the array. The first line is therefore shorter than the width:
// 104 bytes and a blank.
TEST(PlainJSON, WrapsLongArrayElementsWithTheMembersColumn) {
    // "ca" starts its value in column 14; elements keep their 12 blanks of indentation.
    const std::string element = spaces(12) + "\"" + std::string(150, 'p') + "\"";
    const std::string in = "        \"ca\": [\n" + element + ",\n" + spaces(12) + "\"short\"\n        ]";
    const std::string out = PlainJSON(in, 120);
    const auto got = lines(out);
    // Five lines of text, as the long element takes two, plus the empty part after the final line
    // feed.
    ASSERT_EQ(got.size(), 6u) << out;
    EXPECT_EQ(got[0], "        \"ca\": [");
    EXPECT_EQ(got[1], element.substr(0, 120 - 14 - 2) + " ");
    // The element has 12 + 152 = 164 bytes, so 60 remain after the first 104, which is below K =
    // 83 and fits one line after 15 blanks.
    EXPECT_EQ(got[2], spaces(15) + element.substr(104) + ",");
    EXPECT_EQ(got[3], spaces(12) + "\"short\"");
    EXPECT_EQ(got[4], "        ]");
    EXPECT_EQ(got[5], "");
}

// A string holding an escaped line break is broken there instead of being wrapped by width, and
// the escape itself is dropped. Later parts start one column after the opening quote: 8 blanks, 8
// bytes of "custom" in quotes, 2 for the colon and blank, and 1 for the quote make 19.
TEST(PlainJSON, SplitsStringsAtLineBreaksAndAlignsTheParts) {
    struct Case {
        std::string name, in, want;
    } cases[] = {
        {"custom with two settings", "        \"custom\": \"a=b;\\nc=d\",",
         "        \"custom\": \"a=b;\n" + spaces(19) + "c=d\",\n"},
        {"three parts, escapes restored, last value", "    \"x\": \"\\u003cp\\n\\nq\\u003e\"",
         "    \"x\": \"<p\n" + spaces(10) + "\n" + spaces(10) + "q>\"\n"},
        {"never wrapped, however long", "\"k\": \"" + std::string(200, 'z') + "\\n" + std::string(200, 'y') + "\"",
         "\"k\": \"" + std::string(200, 'z') + "\n" + spaces(6) + std::string(200, 'y') + "\"\n"},
        {"array element keeps its indentation", "\"a\": [\n      \"p\\nq\",\n      \"r\"\n]",
         "\"a\": [\n      \"p\n" + spaces(7) + "q\",\n      \"r\"\n]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(PlainJSON(c.in, 120), c.want) << c.name;
}

// Zero turns wrapping off for whole documents too, so even a 400-byte value stays on its line.
TEST(PlainJSON, WidthZeroDoesNotWrap) {
    const std::string in = "    \"a\": \"" + std::string(400, 'q') + "\"";
    EXPECT_EQ(PlainJSON(in, 0), in + "\n");
}

// The comma after a value is a piece of its own and is written, empty, even where there is no
// comma. Inside an array, true and null take the number colour, unlike the same words as member
// values.
TEST(ColorJSON, ColoursEveryPiece) {
    struct Case {
        std::string name, in, want;
        // Rows that leave this out use 120. The last row sets 14: its value starts in column 5, so
        // F = 7 and K = 6, and the 22 bytes split into 7, 6, 6 and 3.
        int width = 120;
    } cases[] = {
        {"number member with a comma", "    \"port\": 443,",
         namePiece("    \"port\"") + piece("38;5;205", "443") + pieceLf("31;1", ",")},
        {"last value: empty comma piece", "    \"port\": 443",
         namePiece("    \"port\"") + piece("38;5;205", "443") + "\x1b[31;1m\x1b[0m\n"},
        {"flags and null", "\"a\": true,\n\"b\": false,\n\"c\": null",
         namePiece("\"a\"") + piece("32", "true") + pieceLf("31;1", ",") + namePiece("\"b\"") + piece("32", "false") +
             pieceLf("31;1", ",") + namePiece("\"c\"") + piece("38;5;209", "null") + pieceLf("31;1", "")},
        {"string with escapes", "\"a\": \"\\u003cx\\u003e\"",
         namePiece("\"a\"") + piece("38;5;33", "\"<x>\"") + pieceLf("31;1", "")},
        {"comment and lone brackets", "{\n  // c\n  # d\n}",
         pieceLf("35;1", "{") + pieceLf("37", "  // c") + pieceLf("37", "  # d") + pieceLf("35;1", "}")},
        {"opening and closing brackets", "    \"listen\": {\n        \"port\": 1\n    },",
         namePiece("    \"listen\"") + pieceLf("35;1", "{") + namePiece("        \"port\"") + piece("38;5;205", "1") +
             pieceLf("31;1", "") + closingPiece("    }")},
        {"empty list and object", "\"a\": [],\n\"b\": {}",
         namePiece("\"a\"") + piece("35;1", "[]") + pieceLf("31;1", ",") + namePiece("\"b\"") + piece("35;1", "{}") +
             pieceLf("31;1", "")},
        {"array elements keep their indentation", "\"a\": [\n    true,\n    null,\n    \"s\",\n    7\n]",
         namePiece("\"a\"") + pieceLf("35;1", "[") + piece("38;5;205", "    true") + pieceLf("31;1", ",") +
             piece("38;5;205", "    null") + pieceLf("31;1", ",") + piece("38;5;33", "    \"s\"") +
             pieceLf("31;1", ",") + piece("38;5;205", "    7") + pieceLf("31;1", "") + pieceLf("35;1", "]")},
        {"element line that opens an object", "\"t\": [\n    {\n        \"p\": 1\n    },\n    {\n    }\n]",
         namePiece("\"t\"") + pieceLf("35;1", "[") + piece("35;1", "    {") + pieceLf("31;1", "") +
             namePiece("        \"p\"") + piece("38;5;205", "1") + pieceLf("31;1", "") + closingPiece("    }") +
             pieceLf("35;1", "    {") + pieceLf("35;1", "    }") + pieceLf("35;1", "]")},
        {"string split at line breaks", "  \"custom\": \"a\\nb\\nc\",",
         namePiece("  \"custom\"") + pieceLf("38;5;33", "\"a") + pieceLf("38;5;33", spaces(13) + "b") +
             piece("38;5;33", spaces(13) + "c\"") + pieceLf("31;1", ",")},
        {"wrapped string is one piece", "\"k\": \"" + std::string(20, 'w') + "\"",
         namePiece("\"k\"") +
             piece("38;5;33", "\"" + std::string(6, 'w') + " \n" + spaces(6) + std::string(6, 'w') + " \n" + spaces(6) +
                                  std::string(6, 'w') + " \n" + spaces(6) + "ww\"") +
             pieceLf("31;1", ""),
         14},
    };
    // The colour renderer ends its output with one more line feed than the last line needs, added
    // here to keep it out of the rows.
    for (const auto& c : cases) EXPECT_EQ(ColorJSON(c.in, "", c.width), c.want + "\n") << c.name;
}

TEST(ColorJSON, KeyColourReplacesOnlyTheNameColour) {
    // The value 34 equals the number of the default name colour, so a replacement that looked at
    // bare digits would damage it.
    const std::string in = "{\n    \"a\": \"x\",\n    \"b\": {\n        \"c\": 34\n    }\n}";
    const std::string custom = ColorJSON(in, "38;5;33", 120);
    EXPECT_EQ(custom.find("\x1b[34m"), std::string::npos);
    EXPECT_NE(custom.find(namePiece("    \"a\"", "38;5;33")), std::string::npos);
    EXPECT_NE(custom.find(namePiece("        \"c\"", "38;5;33")), std::string::npos);
    // Everything else is as with the default colour.
    std::string def = ColorJSON(in, "", 120);
    // Each search starts at the beginning again. The loop ends because the inserted sequence does
    // not contain the one searched for.
    for (size_t pos; (pos = def.find("\x1b[34m")) != std::string::npos;) def.replace(pos, 5, "\x1b[38;5;33m");
    EXPECT_EQ(custom, def);
}

namespace {

// Random indented JSON in the encoder's form: four-blank indent, "<", ">" and "&" escaped.
class JsonGen {
  public:
    explicit JsonGen(unsigned seed) : rng_(seed) {}

    std::string text() {
        // Nothing below the top level decides on the form of the text; dump(4) gives one member or
        // element per line, with empty lists and objects closed on the same line.
        std::string s = object(0).dump(4);
        std::string out;
        for (char ch : s) {
            // The escaping is done on the finished text. Done on the strings before dump, the
            // added backslash would itself be escaped and come out doubled.
            if (ch == '<') {
                out += "\\u003c";
            } else if (ch == '>') {
                out += "\\u003e";
            } else if (ch == '&') {
                out += "\\u0026";
            } else {
                out += ch;
            }
        }
        // Comment and empty lines are accepted input too.
        if (pick(4) == 0) out.insert(out.find('\n') + 1, spaces(pick(9)) + (pick(2) ? "// note\n" : "# note\n"));
        // An empty object is dumped as "{}" without a line feed; find then returns npos, and
        // adding 1 wraps to 0, so the insertion goes to the very front.
        if (pick(4) == 0) out.insert(out.find('\n') + 1, "\n");
        return out;
    }

  private:
    std::mt19937 rng_;
    // n must not be 0. The slight bias of the remainder does not matter for test data.
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    std::string str() {
        // Atoms with a meaning to a line-based renderer: quotes, backslashes, commas, colons,
        // brackets and line feeds. Multi-byte characters are kept whole, because dump throws on
        // invalid UTF-8.
        static const std::vector<std::string> atoms = {
            "a", "Z", "0",   " ", ",", "<", ">", "&", "\n", "\"", "\\", ":", ": ", "\xc3\xa9", "\xe2\x82\xac",
            "{", "]", "\\n", "\t"};
        std::string s;
        // One string in five has at least 100 bytes, the others fewer than 20. The length is a
        // minimum: a three-byte atom can carry it two bytes past.
        const unsigned len = pick(5) == 0 ? 100 + pick(300) : pick(20);
        while (s.size() < len) s += atoms[pick(atoms.size())];
        return s;
    }

    nlohmann::json value(int depth) {
        // Beyond depth 3 the choice is limited to cases 0 to 4, which are scalars, and this ends
        // the recursion. Otherwise 5 gives an object and 6 and 7 give an array.
        switch (pick(depth > 3 ? 5 : 8)) {
            case 0:
                return pick(2) == 0;
            case 1:
                return nullptr;
            case 2:
                // The cast can give a negative number and the remainder keeps its sign, so values
                // with a minus occur as well.
                return static_cast<int>(rng_()) % 100000;
            case 3:
            case 4:
                return str();
            case 5:
                return object(depth + 1);
            default: {
                nlohmann::json a = nlohmann::json::array();
                const unsigned n = pick(4);
                for (unsigned i = 0; i < n; ++i) a.push_back(value(depth + 1));
                return a;
            }
        }
    }

    nlohmann::json object(int depth) {
        nlohmann::json o = nlohmann::json::object();
        const unsigned n = pick(6);
        // A third of the names are random strings, so names too can hold quotes, colons and
        // escaped line breaks. A repeated name overwrites the earlier value and leaves fewer than
        // n members.
        for (unsigned i = 0; i < n; ++i) o[pick(3) == 0 ? str() : "k" + std::to_string(i)] = value(depth);
        return o;
    }
};

}  // namespace

// The generated strings contain no ESC byte, so stripping removes just what the renderer added.
// The widths take turns, giving each of the five 80 rounds.
TEST(ColorJSON, StrippedOfEscapesIsThePlainRenderingPlusOneLineFeed) {
    JsonGen gen(2024);
    const int widths[] = {0, 7, 40, 80, 120};
    for (int round = 0; round < 400; ++round) {
        const std::string in = gen.text();
        const int width = widths[round % 5];
        ASSERT_EQ(stripEscapes(ColorJSON(in, "", width)), PlainJSON(in, width) + "\n") << in;
    }
}

TEST(ColorJSON, KeepsToThePlainRenderingOnTextOfAnyForm) {
    // Lines the encoder never writes: stray brackets and commas, trailing blanks, several members on a line,
    // value columns beyond the width.
    static const std::vector<std::string> atoms = {"{",       "}", "[",  "]",        ",",       ": ",   "\"",
                                                   "\\n",     " ", "  ", "//",       "#",       "true", "null",
                                                   "\\u003c", "x", "12", "\xc3\xa9", "\"k\": ", "[]"};
    std::mt19937 rng(5);
    // Zero and a negative width are included, and 7 and 9 are small enough for a value to start
    // beyond the width.
    const int widths[] = {0, 7, 9, 30, 120, -3};
    for (int round = 0; round < 2000; ++round) {
        std::string in;
        const unsigned n = 1 + rng() % 8;
        for (unsigned l = 0; l < n; ++l) {
            if (l > 0) in += '\n';
            const unsigned k = rng() % 12;
            // The atoms hold a backslash and n but no real line feed, so the number of input lines
            // stays n.
            for (unsigned i = 0; i < k; ++i) in += atoms[rng() % atoms.size()];
            if (rng() % 6 == 0) in += std::string(rng() % 50, 'q');
        }
        const int width = widths[round % 6];
        const std::string plain = PlainJSON(in, width);
        ASSERT_EQ(stripEscapes(ColorJSON(in, "", width)), plain + "\n") << in;
        // An input line may be wrapped or split into several but must not vanish or be merged. The
        // 1 is for the empty part after the final line feed.
        ASSERT_GE(lines(plain).size(), lines(in).size() + 1) << in;
    }
}
