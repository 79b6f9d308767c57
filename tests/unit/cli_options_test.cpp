// Tests of the option parser: stop rules, booleans, the error lines, the listing and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.hpp"

namespace ferri {
namespace {

const std::string kListing =
    "Usage of ./bin/ferri%s:\n"
    "  -check\n"
    "    \tCheck the configuration, its files and its endpoints, then exit.\n"
    "  -config string\n"
    "    \tSpecify a configuration file.\n"
    "  -daemon\n"
    "    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n"
    "    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n"
    "    \tDisplay the usage.\n"
    "  -mono\n"
    "    \tDisable to colorize the output.\n"
    "  -passphrase\n"
    "    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n"
    "    \tShow process ID.\n"
    "  -showcfg\n"
    "    \tShow current configuration.\n"
    "  -version\n"
    "    \tDisplay version information.\n";
const std::string kProg = "./bin/ferri%s";

TEST(OptionListing, ExactBytes) { EXPECT_EQ(OptionListing(kProg), kListing); }

struct Accepted {
    std::vector<std::string> args;
    Options want;
};

Options With(void (*set)(Options&)) {
    Options o;
    set(o);
    return o;
}

TEST(ParseOptions, AcceptedArguments) {
    const std::vector<Accepted> cases = {
        {{}, {}},
        {{"-mono"}, With([](Options& o) { o.mono = true; })},
        {{"--mono"}, With([](Options& o) { o.mono = true; })},
        {{"--mono=false"}, {}},
        {{"--mono", "--mono=0"}, {}},
        {{"--mono=0", "-mono"}, With([](Options& o) { o.mono = true; })},
        // a flag never takes the next argument: "false" is the first non-option and ends parsing
        {{"--mono", "false", "--help"}, With([](Options& o) { o.mono = true; })},
        {{"extra", "--help"}, {}},
        {{"", "--help"}, {}},
        {{"-", "--help"}, {}},
        {{"--", "--help"}, {}},
        {{"-mono", "--", "--help"}, With([](Options& o) { o.mono = true; })},
        {{"--config", "a.json"}, With([](Options& o) { o.config = "a.json"; })},
        {{"-config=a=b"}, With([](Options& o) { o.config = "a=b"; })},
        {{"--config", "--mono"}, With([](Options& o) { o.config = "--mono"; })},
        {{"--config", "-"}, With([](Options& o) { o.config = "-"; })},
        {{"--config=", "--mono"}, With([](Options& o) { o.mono = true; })},
        {{"--config", "a", "--config=b", "rest", "--config=c"}, With([](Options& o) { o.config = "b"; })},
        {{"--foreground", "-daemon", "--show-pid", "-showcfg", "--passphrase", "-help", "--version"},
         With([](Options& o) {
             o.foreground = o.daemon = o.showPid = o.showcfg = o.passphrase = o.help = o.version = true;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Options got;
        auto stop = ParseOptions(c.args, kProg, got);
        EXPECT_FALSE(stop.has_value()) << stop->stderrText;
        EXPECT_EQ(got.foreground, c.want.foreground);
        EXPECT_EQ(got.daemon, c.want.daemon);
        EXPECT_EQ(got.showPid, c.want.showPid);
        EXPECT_EQ(got.showcfg, c.want.showcfg);
        EXPECT_EQ(got.passphrase, c.want.passphrase);
        EXPECT_EQ(got.help, c.want.help);
        EXPECT_EQ(got.version, c.want.version);
        EXPECT_EQ(got.mono, c.want.mono);
        EXPECT_EQ(got.config, c.want.config);
    }
}

TEST(ParseOptions, BooleanValueSet) {
    for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
        Options o;
        EXPECT_FALSE(ParseOptions({std::string("--showcfg=") + v}, kProg, o).has_value()) << v;
        EXPECT_TRUE(o.showcfg) << v;
    }
    for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
        Options o;
        o.showcfg = true;
        EXPECT_FALSE(ParseOptions({std::string("-showcfg=") + v}, kProg, o).has_value()) << v;
        EXPECT_FALSE(o.showcfg) << v;
    }
}

struct Rejected {
    std::vector<std::string> args;
    std::string line;
};

TEST(ParseOptions, MalformedArgumentsExit2WithLineAndListing) {
    const std::vector<Rejected> cases = {
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"-bogus=1"}, "flag provided but not defined: -bogus"},
        {{"--Mono"}, "flag provided but not defined: -Mono"},
        {{"--mono", "-x", "--help"}, "flag provided but not defined: -x"},
        {{"--show_pid"}, "flag provided but not defined: -show_pid"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"---"}, "bad flag syntax: ---"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--="}, "bad flag syntax: --="},
        {{"--mono", "--=true"}, "bad flag syntax: --=true"},
        {{"--config"}, "flag needs an argument: -config"},
        {{"--mono", "-config"}, "flag needs an argument: -config"},
        {{"-mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error"},
        {{"--mono="}, "invalid boolean value \"\" for -mono: parse error"},
        {{"--mono=tRUE"}, "invalid boolean value \"tRUE\" for -mono: parse error"},
        {{"-help=x"}, "invalid boolean value \"x\" for -help: parse error"},
        {{"--version=1=1"}, "invalid boolean value \"1=1\" for -version: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Options o;
        auto stop = ParseOptions(c.args, kProg, o);
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->exitCode, 2);
        EXPECT_EQ(stop->stderrText, c.line + "\n" + kListing);
    }
}

TEST(ParseOptions, RejectedBooleanValueIsQuotedWithEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\x01\a\b\f\n\r\t\v\x1b\x7f", R"("\x01\a\b\f\n\r\t\v\x1b\x7f")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // printable runes stay
        {"\xc2\x85", R"("\u0085")"},                                           // C1 control
        {"\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u00a0|\u200b|\ufeff")"},   // no-break space, format chars
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xff", R"("\xff")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"x\xe2\x82", R"("x\xe2\x82")"},        // truncated
        {"%s%v", R"("%s%v")"},
    };
    for (const auto& [value, quoted] : cases) {
        SCOPED_TRACE(quoted);
        Options o;
        auto stop = ParseOptions({"--mono=" + value}, kProg, o);
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->exitCode, 2);
        EXPECT_EQ(stop->stderrText, "invalid boolean value " + quoted + " for -mono: parse error\n" + kListing);
    }
}

TEST(ParseOptions, HelpShortcutExit0WithListingOnly) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"--h"}, {"-h=nonsense"}, {"--mono", "-h", "--bogus"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Options o;
        auto stop = ParseOptions(args, kProg, o);
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->exitCode, 0);
        EXPECT_EQ(stop->stderrText, kListing);
    }
}

TEST(RunModeCount, CountsOnlyTheRunModes) {
    Options o;
    o.mono = o.showPid = o.passphrase = true;
    o.config = "x";
    EXPECT_EQ(RunModeCount(o), 0);
    o.help = true;
    EXPECT_EQ(RunModeCount(o), 1);
    o.foreground = o.daemon = o.showcfg = o.version = true;
    EXPECT_EQ(RunModeCount(o), 5);
    o.check = true;
    EXPECT_EQ(RunModeCount(o), 6);
    Options c;
    c.check = true;
    EXPECT_EQ(RunModeCount(c), 1);
}

}  // namespace
}  // namespace ferri
