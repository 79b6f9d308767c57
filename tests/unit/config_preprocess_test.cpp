// Tests of the configuration preprocessor: comments, includes, continued lines and delimiter checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/json_codec.hpp"
#include "config/preprocess.hpp"

namespace fs = std::filesystem;
using namespace ferri;

namespace {

// An unset out marks a row that must fail, and only then is error compared. Rows that expect text
// leave error empty, since the runner doesn't read it for them.
struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> out;  // the output, or none when an error is expected
    std::string error;               // the whole error text expected
};

// Runs each row through PreprocessJson under one path, which serves both as the file name in
// messages and as the base for relative includes. The ASSERT macros return from this helper, so a
// row that succeeds or fails against expectation ends the table, while a mere difference in text
// is recorded and the next row still runs.
void runCases(const std::vector<Case>& cases, const std::string& path) {
    for (const auto& c : cases) {
        // The checks below sit on the same source lines for every row, so the label is what tells
        // a failing row from the others.
        SCOPED_TRACE(c.label);
        auto got = PreprocessJson(c.text, path);
        // This asks whether an output was given, not whether it is empty, so a row expecting ""
        // would still count as a success.
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST(Preprocess, LinesCommentsAndDelimiters) {
    const std::string p = "/cfg/f.json";
    // The rows at the very start pin down the empty-output case: a closing brace or a comma passes
    // there, a colon doesn't. A literal before a brace is recognised only with at least five bytes
    // of text, so "true" alone is refused while a literal inside an array or object passes.
    runCases(
        {
            {"plain lines join without separators", "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}",
             "{  \"a\": 1,  \"b\": [    2  ]}", ""},
            {"final line feed changes nothing", "{\n\"a\": 1\n}\n", "{\"a\": 1}", ""},
            {"carriage returns and trailing blanks go", "{\r\n\"a\": 1 \t\r\n}\r\n", "{\"a\": 1}", ""},
            {"comments dropped, also indented", "# top\n{\n  // note\n\t# tab\n\"a\": 1\n}", "{\"a\": 1}", ""},
            {"a comment marker later in a line is text", "{\"a\": \"x # y // z\"}", "{\"a\": \"x # y // z\"}", ""},
            {"comments count in line numbers", "#1\n#2\n//3\n#4\n:", std::nullopt,
             "Invalid colon (:) in line 5 of file /cfg/f.json"},
            {"missing comma between members", "{\n  \"a\": 1\n  \"b\": 2\n}", std::nullopt,
             "Invalid quotatine mark (\") in line 3 of file /cfg/f.json"},
            {"comma before a closing brace", "{\n  \"a\": 1,\n}", std::nullopt,
             "Invalid right delimiter (}]) in line 3 of file /cfg/f.json"},
            {"object after a value", "{\"a\": 1}\n{", std::nullopt,
             "Invalid left delimiter ({[) in line 2 of file /cfg/f.json"},
            {"comma after an opening brace", "{\n,", std::nullopt, "Invalid comma (,) in line 2 of file /cfg/f.json"},
            {"colon after a number", "{\"a\"\n: 1\n: 2", std::nullopt,
             "Invalid colon (:) in line 3 of file /cfg/f.json"},
            {"brace accepted at the very start", "}\n,", "},", ""},
            {"comma accepted at the very start", ",\n1", ",1", ""},
            {"literals in any case before a brace", "[{\"a\": TRUE\n}, {\"b\": False\n}, {\"c\": NULL\n}]",
             "[{\"a\": TRUE}, {\"b\": False}, {\"c\": NULL}]", ""},
            {"literal then comma", "[\"a\", false\n, null\n]", "[\"a\", false, null]", ""},
            {"a literal needs five bytes", "true\n}", std::nullopt,
             "Invalid right delimiter (}]) in line 2 of file /cfg/f.json"},
            {"blank lines accepted anywhere", "{\n\n   \n\"a\": 1\n\n}", "{\"a\": 1}", ""},
            {"unicode blanks around a line", "{\n\xc2\xa0\xe3\x80\x80\"a\": 1\n}", "{\xc2\xa0\xe3\x80\x80\"a\": 1}",
             ""},
            {"unicode blanks trimmed before the check", "{\"a\": 1\n\xe2\x80\x83:", std::nullopt,
             "Invalid colon (:) in line 2 of file /cfg/f.json"},
        },
        p);
}

// A line ending in a blank and a backslash is continued, and the following lines lose what stands
// left of a column. In "k": "x the value opens with the third quotation mark, at column 6, so six
// characters are cut from each next line and y and z join to xyz. With fewer quotation marks the
// column follows the first one, or the line itself when there is none.
TEST(Preprocess, ContinuedLines) {
    const std::string p = "/cfg/f.json";
    // Inside a group, # and % are plain text because the lines are taken as pieces of a value.
    // Middle pieces still go through the delimiter check, but the last line doesn't, so a colon is
    // refused in one row and accepted in another. An empty line closes the group, and the line
    // after it keeps its full text.
    runCases(
        {
            {"value continued at the column after its opening quote", "  \"custom\": \"a=b;  \\\n             c=d\"",
             "  \"custom\": \"a=b; c=d\"", ""},
            {"middle lines lose the column too", "\"k\": \"x \\\n      y \\\n      z\"", "\"k\": \"xyz\"", ""},
            {"text left of the column is cut", "\"k\": \"x \\\nabcdefy \\\nabcdefz\"", "\"k\": \"xyz\"", ""},
            {"comment and include markers inside a group are text",
             "\"k\": \"x \\\n      #y \\\n      %w \\\n      //z\"", "\"k\": \"x#y%w//z\"", ""},
            {"short middle line adds nothing", "\"k\": \"x \\\nab \\\n      z\"", "\"k\": \"xz\"", ""},
            {"blank last line ends the group", "\"k\": \"x \\\n\nabcdefgh", "\"k\": \"xabcdefgh", ""},
            {"group open at the end with a final line feed", "{\"k\": \"x \\\n", "{\"k\": \"x", ""},
            {"without quotes the column follows the line", "abc \\\n    def", "abcdef", ""},
            {"one quote: column after it", "[\"abc \\\n  def\"]", "[\"abcdef\"]", ""},
            {"escaped end in the value: column after the first quote", "\"k\": \"x\\\\ \\\n yz\"", "\"k\": \"x\\\\yz\"",
             ""},
            {"pieces of a group are checked", "\"a\": \"x \\\n      \", \"b \\\n      c\"", std::nullopt,
             "Invalid quotatine mark (\") in line 2 of file /cfg/f.json"},
            {"the last line of a group is not checked", "\"a\": \"x \\\n      :", "\"a\": \"x:", ""},
            {"a backslash without a blank is not a marker", "{\"a\": \"x\\\\\"\n}", "{\"a\": \"x\\\\\"}", ""},
        },
        p);
}

// Calls the check directly, with the text so far and the next piece. It looks at the end of one
// and the first non-blank character of the other and parses neither: xnull passes before a brace
// because it ends in null, and 1 followed by x passes because x is no delimiter.
TEST(Preprocess, CheckJsonErrorByFirstCharacter) {
    const struct {
        std::string out, piece;
        bool ok;
    } cases[] = {
        {"", ":", false},
        {"\"a\"", ": 1", true},
        {"\"a\"  ", "  :", true},
        {"[", "{", true},
        {"1,", "[", true},
        {"\"a\":", "{", true},
        {"1", "{", false},
        {"{", "}", true},
        {"[1]", "]", true},
        {"\"a\": null", "}", true},
        {"\"a\": xnull", "}", true},
        {"\"a\": 1.5e", "}", false},
        {"{", "\"", true},
        {"]", "\"", false},
        {"\"x\"", ",", true},
        {"\"a\": NULL", ",", true},
        {"{", ",", false},
        {"1", "x", true},
        {"", "", true},
        {"1", " \t ", true},
    };
    for (const auto& c : cases) {
        auto err = checkJsonError(c.out, c.piece, "f", 7);
        // The rows have no label, so the pair itself is printed to identify a failing one.
        EXPECT_EQ(!err.has_value(), c.ok) << "[" << c.out << "] then [" << c.piece << "]";
        if (err) {
            EXPECT_NE(err->message.find("in line 7 of file f"), std::string::npos) << err->message;
        }
    }
}

// Includes work against real files in a temporary directory.
class Includes : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ferri-pre-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The directory is needed by itself as an include target that isn't a file, and paths such
        // as sub/../x.json resolve in the file system only while sub exists.
        fs::create_directories(dir_ / "sub");
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Creates missing parent directories, writes the file and returns its full path, in the
    // spelling the expected error messages use.
    std::string put(const std::string& rel, const std::string& text) {
        const fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(p) << text;
        return p.string();
    }
    // Only joins the path and doesn't touch the disk, so it can also name files that are meant to
    // be missing.
    std::string at(const std::string& rel) const { return (dir_ / rel).string(); }

    fs::path dir_;
};

// The text of main.json is passed in and the file isn't written; its path supplies the directory
// for relative names. An include in sub/a.json is looked up from sub, so %b.json there finds
// sub/b.json.
TEST_F(Includes, ResolvedAgainstTheIncludingFile) {
    put("inc.json", "\"a\": 1,\n# comment\n\"b\": 2");
    // The file name really begins with a blank, because blanks after the % marker belong to the
    // name.
    put(" spaced.json", "\"s\": 3,");
    put("sub/a.json", "\"x\": [\n%b.json\n]");
    put("sub/b.json", "true");
    const std::string top = at("main.json");
    runCases(
        {
            {"relative include", "{\n%inc.json\n}", "{\"a\": 1,\"b\": 2}", ""},
            {"trailing slashes dropped, blanks after the marker kept", "{\n% spaced.json\n  %inc.json//\n}",
             "{\"s\": 3,\"a\": 1,\"b\": 2}", ""},
            {"absolute include as written", "{\n%" + at("sub/../inc.json") + "\n}", "{\"a\": 1,\"b\": 2}", ""},
            {"nested include relative to its own file", "{\n%sub/a.json\n}", "{\"x\": [true]}", ""},
            {"no check at the join", "{\"z\": 0\n%inc.json\n}", "{\"z\": 0\"a\": 1,\"b\": 2}", ""},
            {"the line after an include is checked", "{\n%inc.json\n\"c\": 3\n}", std::nullopt,
             "Invalid quotatine mark (\") in line 3 of file " + top},
            {"a directory", "{\n%sub/\n}", std::nullopt, at("sub") + " isn't a file"},
            {"the directory itself", "{\n%\n}", std::nullopt, dir_.string() + " isn't a file"},
        },
        top);
}

TEST_F(Includes, ErrorsPassThroughWithTheirKind) {
    put("bad.json", "# one\n\"a\": 1\n\"b\": 2");
    put("wrap.json", "%bad.json");
    put("ok.json", "\"a\": 1");
    const std::string top = at("main.json");

    auto bad = PreprocessJson("{\n%wrap.json\n}", top);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Invalid quotatine mark (\") in line 3 of file " + at("bad.json"));

    // The first include succeeds, so the error must come from the second. The number in sys lets a
    // caller tell the kind of failure without reading the message.
    auto missing = PreprocessJson("{\n%ok.json\n%gone.json\n}", top);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().sys, ENOENT);
    EXPECT_NE(missing.error().message.find(at("gone.json")), std::string::npos) << missing.error().message;

    // The directory deep exists but deep/nothere doesn't, so the error number has to survive one
    // more level of include.
    put("deep/x.json", "%nothere/y.json");
    auto inner = PreprocessJson("%deep/x.json", top);
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().sys, ENOENT);

    // A name cut short at a NUL byte would name another, existing file.
    auto nul = PreprocessJson(std::string("%ok.json\0.bak", 13), top);
    // The length 13 covers the 8 bytes of %ok.json, the NUL and the 4 bytes of .bak. Without it
    // the string would end at the NUL and the include would find ok.json.
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().sys, EINVAL);

    // A path through a regular file is a different failure from a missing file.
    auto notDir = PreprocessJson("%bad.json/x.json", top);
    ASSERT_FALSE(notDir.has_value());
    EXPECT_EQ(notDir.error().sys, ENOTDIR);
}

TEST_F(Includes, CyclesAndDepthAreBounded) {
    // The returned path is later passed as the top path, which is how the preprocessor can know
    // that the text it is given belongs to this file.
    const std::string self = put("self.json", "{\n%self.json\n}");
    put("x.json", "%y.json");
    // Leads back to x.json under another spelling, so comparing the names as written would miss
    // the cycle.
    put("y.json", "%sub/../x.json");
    fs::create_symlink(dir_ / "x.json", dir_ / "alias.json");
    put("via-alias.json", "%alias.json");

    // Read as the top file: the file is caught the first time it includes itself.
    auto direct = PreprocessJson("{\n%self.json\n}", self);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message, self + " includes itself through line 2 of file " + self);

    auto through = PreprocessJson("%x.json", at("top.json"));
    ASSERT_FALSE(through.has_value());
    // The message gives the plain path of x.json, although y.json spells it sub/../x.json.
    EXPECT_EQ(through.error().message, at("x.json") + " includes itself through line 1 of file " + at("y.json"));

    auto spelled = PreprocessJson("%via-alias.json", at("top.json"));
    ASSERT_FALSE(spelled.has_value());
    // The link and x.json are one file under two names, so the test fixes the kind of error and
    // not the name it is reported under.
    EXPECT_NE(spelled.error().message.find("includes itself"), std::string::npos) << spelled.error().message;

    // A chain of plain includes is fine up to the bound and an error beyond it.
    for (int len : {kMaxIncludeDepth, kMaxIncludeDepth + 1}) {
        // The length is part of the name, so the files of the two rounds don't overwrite each
        // other.
        const std::string chain = "c" + std::to_string(len) + "-";
        // File i includes file i + 1 and the last one holds the value. The top text isn't counted,
        // so len is the number of nested includes below it.
        for (int i = 1; i < len; ++i) put(chain + std::to_string(i), "%" + chain + std::to_string(i + 1));
        put(chain + std::to_string(len), "\"end\"");
        auto got = PreprocessJson("[\n%" + chain + "1\n]", at("top.json"));
        if (len == kMaxIncludeDepth) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, "[\"end\"]");
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().message.find(at(chain + std::to_string(len)) + " in line 1 of file " +
                                               at(chain + std::to_string(len - 1)) + " nested too deeply"),
                      std::string::npos)
                << got.error().message;
        }
    }

    // The same file included twice side by side is not a cycle.
    put("leaf.json", "1");
    // What counts is the chain of files still being included. A record of every file ever read
    // would wrongly refuse the second leaf.json.
    auto twice = PreprocessJson("[\n%leaf.json\n,\n%leaf.json\n]", at("top.json"));
    ASSERT_TRUE(twice.has_value()) << twice.error().message;
    EXPECT_EQ(*twice, "[1,1]");
}

TEST_F(Includes, MapLeadsBackToTheFileAndLineWritten) {
    put("inc.json", "# note\n  \"group\": \"g\",\n\"x\": 1,");
    const std::string top = at("main.json");
    const std::string text =
        "{\n"                        // line 1
        "%inc.json\n"                // line 2
        "  \"custom\": \"a=b; \\\n"  // line 3, continued
        "              c=d\",\n"     // line 4, its text from column 15
        "  \"user\": \"u\"\n"        // line 5
        "}";
    // PreprocessSource returns the joined text together with a map from offsets in it to positions
    // in the source files.
    auto got = PreprocessSource(text, top);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const std::string& out = got->text;
    struct Want {
        // The first occurrence is used, so a needle must not appear earlier in the output than the
        // place it stands for.
        const char* needle;  // found in the output
        std::string file;
        int line;
        size_t column;
    };
    const std::vector<Want> wants = {
        {"{", top, 1, 1},
        {"\"group\"", at("inc.json"), 2, 3},
        {"1,", at("inc.json"), 3, 6},
        {"\"custom\"", top, 3, 3},
        {"c=d", top, 4, 15},
        {"\"user\"", top, 5, 3},
        {"}", top, 6, 1},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.needle);
        const size_t off = out.find(w.needle);
        ASSERT_NE(off, std::string::npos) << out;
        auto pos = got->map.Find(off);
        ASSERT_TRUE(pos.has_value());
        EXPECT_EQ(*pos->file, w.file);
        EXPECT_EQ(pos->line, w.line);
        EXPECT_EQ(pos->column, w.column);
    }
    // The end of the text is just after its last byte.
    EXPECT_EQ(got->map.Describe(out.size()), "line 6, column 2 of file " + top);
}

TEST_F(Includes, DecoderErrorsNameTheFileAndLineWithoutTheirText) {
    // A pass phrase with a tab, a stray backslash and a Latin-1 byte: the decoder stops at each, and
    // its message must point there without showing any of it.
    put("certs.json", "\"certs\": [\n  {\"cert\": \"c.pem\",\n   \"passphrase\": \"Zebra\tQuokka\"}\n]");
    // A backslash before Q is no JSON escape. The backslash is at column 21, and the position
    // expected below is the character after it, 22.
    put("slash.json", "\"passphrase\": \"Zebra\\Quokka\"");
    put("latin.json", "\n\n  \"passphrase\": \"Zebra\xe9Quokka\"");
    const std::string top = at("main.json");
    struct Case {
        std::string text;
        std::string where;
    };
    const std::vector<Case> cases = {
        {"{\"tunnels\": [{\"listen\": {\n%certs.json\n}}]}", "line 3, column 24 of file " + at("certs.json")},
        {"{\"tunnels\": [{\"listen\": {\"certs\": [{\n%slash.json\n}]}}]}",
         "line 1, column 22 of file " + at("slash.json")},
        {"{\"tunnels\": [{\"listen\": {\"certs\": [{\n%latin.json\n}]}}]}",
         "line 3, column 23 of file " + at("latin.json")},
        // The same in the main file, the pass phrase continued over two lines.
        {"{\"tunnels\": [{\"listen\": {\"certs\": [{\n\n  \"passphrase\": \"Zeb \\\n                 "
         "ra\tQuokka\"}]}}]}",
         "line 4, column 20 of file " + top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The bad bytes are inside strings and don't begin a line, so preprocessing must succeed
        // and leave them to the decoder.
        auto pre = PreprocessSource(c.text, top);
        ASSERT_TRUE(pre.has_value()) << pre.error().message;
        Config cfg;
        // The decoder knows only offsets in the joined text; the map lets it report the file and
        // line instead.
        auto decoded = DecodeConfig(pre->text, cfg, false, &pre->map);
        ASSERT_FALSE(decoded.has_value());
        const std::string& msg = decoded.error().message;
        // A result of 0 from rfind with start 0 means that the message begins with this text.
        EXPECT_EQ(msg.rfind("json: " + c.where + ": ", 0), 0u) << msg;
        // Zeb is matched rather than Zebra because the last row splits the word after it.
        for (const char* part : {"Zeb", "Quokka", "\t", "\xe9"}) {
            EXPECT_EQ(msg.find(part), std::string::npos) << part << " in " << msg;
        }
    }
}

TEST_F(Includes, OnlyRegularFilesAndABoundedTotal) {
    // Opening a FIFO for reading normally blocks until a writer appears, so an include that simply
    // opened it would hang the test.
    const std::string fifo = at("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {fifo, std::string("/dev/zero")}) {
        auto got = PreprocessJson("{\n%" + name + "\n}", at("main.json"));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, name + " isn't a regular file");
    }

    // Each file is under the bound of a single file, two of them are over the bound of the whole.
    const std::string big = put("big.json", std::string(40u << 20, '1'));
    auto twice = PreprocessJson("[\n%big.json\n,\n%big.json\n]", at("main.json"));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "include of " + big + " in line 4 of file " + at("main.json") +
                                         " makes the configuration larger than 64 MiB");
    auto once = PreprocessJson("[\n%big.json\n]", at("main.json"));
    ASSERT_TRUE(once.has_value()) << once.error().message;
    // The two extra bytes are the brackets; the line feeds are dropped.
    EXPECT_EQ(once->size(), (40u << 20) + 2);
}

TEST_F(Includes, ReadConfigText) {
    put("f.json", "{}\n");
    // The text comes back as stored, with the final line feed that preprocessing would remove.
    EXPECT_EQ(ReadConfigText(at("f.json")).value(), "{}\n");
    auto dir = ReadConfigText(at("sub"));
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message, at("sub") + " isn't a file");
    auto missing = ReadConfigText(at("none.json"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().sys, ENOENT);
    EXPECT_EQ(missing.error().message, "stat " + at("none.json") + ": no such file or directory");
    // An endless device stops at the size bound instead of filling the memory.
    auto endless = ReadConfigText("/dev/zero");
    ASSERT_FALSE(endless.has_value());
    // As an include the same device is refused for its kind; read directly, it fails by its size.
    EXPECT_NE(endless.error().message.find("larger than"), std::string::npos) << endless.error().message;
}

}  // namespace
