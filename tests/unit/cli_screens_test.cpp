// Tests of the build number, the version line and the usage screen bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/screens.hpp"

namespace ferri {
namespace {

TEST(GetBuild, StampCases) {
    struct Case {
        std::string stamp;
        int before, after;
    };
    const std::vector<Case> cases = {
        {"$Rev: 6137 $", 0, 6137},
        {"$Rev: 5502 $", 6137, 6137},  // never lowered
        {"$Rev:\t42 \t$", 0, 42},      // blanks around the number
        {"$Rev: 7$", 0, 7},            // no blank before the closing character
        {"$Rev: 71", 0, 7},            // the last character is dropped whatever it is
        {"$Rev: +8 $", 0, 8},
        {"$Rev: -3 $", -10, -3},  // signed
        {"$Rev: 6137 $", 6137, 6137},
        {"no colon at all", 5, 5},
        {"$Rev: $", 5, 5},  // nothing between colon and last character
        {"$Rev:", 5, 5},    // nothing at all after the colon
        {"$Rev: 12x $", 5, 5},
        {"$Rev: 1 2 $", 5, 5},
        {"$Rev: +-4 $", -10, 0},        // not a number: taken as 0
        {"$Rev: 99999999999 $", 5, 5},  // out of range
        {"a:b:77$", 5, 5},              // split at the first colon only
        {"", 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        int build = c.before;
        GetBuild(c.stamp, build);
        EXPECT_EQ(build, c.after);
    }
}

TEST(GetBuild, ProcessStampsGiveBuild6137) {
    TakeMainStamp();
    EXPECT_EQ(BuildNumber(), 6137);
    TakeOtherStamps();
    EXPECT_EQ(BuildNumber(), 6137);
}

TEST(VersionLine, MonoAndColourBytes) {
    EXPECT_EQ(VersionLine(6137, true), "\nFerrimond (version 1.1, build 6137)\n");
    EXPECT_EQ(VersionLine(-2, true), "\nFerrimond (version 1.1, build -2)\n");
    EXPECT_EQ(VersionLine(6137, false),
              "\n\x1b[38;5;13;1mFerrimond \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build \x1b[38;5;33m6137\x1b[0m)\n");
}

// The screen with the executable-directory line given; every other byte is fixed.
std::string ExpectedUsage(const std::string& execLine) {
    const std::string block = "     Specify a configuration file. By default, it uses the following files in order:\n" +
                              execLine +
                              "      - \x1b[38;5;27m~/ferrimond.json\x1b[0m\n"
                              "      - \x1b[38;5;27m/etc/ferrimond/config.json\x1b[0m\n\n";
    const std::string cfg = "\x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>";
    const std::string prog = "\x1b[0;34;1mferrimond\x1b[0m";
    return "\x1b[1mUsage:\x1b[0m\n\n"
           "\x1b[1m1. " +
           prog + " " + cfg +
           " [\x1b[31m--mono\x1b[0m] [\x1b[31m--foreground\x1b[0m] [\x1b[31m--show-pid\x1b[0m]"
           " [\x1b[31m--daemon\x1b[0m]\n\n"
           "   Run as daemon service.\n\n"
           "   " +
           cfg + "\n" + block +
           "   \x1b[31m--foreground\x1b[0m\n     Running in the foreground, don't create fork process.\n\n"
           "   \x1b[31m--show-pid\x1b[0m\n     Display process ID.\n\n"
           "   \x1b[31m--mono\x1b[0m\n     Disable to colorize the output.\n\n"
           "   \x1b[31m--daemon\x1b[0m\n     Create fork process with configured user and group (internal used).\n\n"
           "\x1b[1m2. " +
           prog + " \x1b[31m--showcfg\x1b[0m [" + cfg +
           "] [\x1b[31m--passphrase\x1b[0m] [\x1b[31m--mono\x1b[0m]\n\n"
           "   Display current configuration.\n\n"
           "   \x1b[31m--showcfg\x1b[0m\n     Show current configuration.\n\n"
           "   " +
           cfg + "\n" + block +
           "   \x1b[31m--passphrase\x1b[0m\n     Whether to display pass phrase when displaying configuration.\n\n"
           "   \x1b[31m--mono\x1b[0m\n     Disable to colorize the output.\n\n"
           "\x1b[1m3. " +
           prog +
           " \x1b[31m--help\x1b[0m\n\n"
           "   Display usage.\n\n"
           "   \x1b[31m--help\x1b[0m\n     Display the usage.\n\n"
           "\x1b[1m4. " +
           prog +
           " \x1b[31m--version\x1b[0m [\x1b[31m--mono\x1b[0m]\n\n"
           "   Display version information.\n\n"
           "   \x1b[31m--version\x1b[0m\n      Display version information.\n\n"
           "   \x1b[31m--mono\x1b[0m\n     Disable to colorize the output.\n\n"
           "\x1b[1m5. " +
           prog + " \x1b[31m--check\x1b[0m [" + cfg +
           "] [\x1b[31m--mono\x1b[0m]\n\n"
           "   Check the configuration before deploying it.\n\n"
           "   \x1b[31m--check\x1b[0m\n"
           "     Check every tunnel's files, settings, listen endpoint and backend, then exit;\n"
           "     exit code 5 when an error is found.\n\n";
}

TEST(UsageScreen, WithExecutableDirectory) {
    // "%" and braces in the directory are shown as they are, not read as a format
    const std::string dir = "/opt/a%sb%d {}%";
    EXPECT_EQ(UsageScreen(Result<std::string>(dir)),
              ExpectedUsage("      - \x1b[38;5;27m/opt/a%sb%d {}%/ferrimond.json\x1b[0m\n"
                            "        (directory where the command is located)\n"));
}

TEST(UsageScreen, ExecutableUnderRootShowsTwoSlashes) {
    EXPECT_EQ(UsageScreen(Result<std::string>(std::string("/"))),
              ExpectedUsage("      - \x1b[38;5;27m//ferrimond.json\x1b[0m\n"
                            "        (directory where the command is located)\n"));
}

TEST(UsageScreen, WithoutExecutableDirectory) {
    const Result<std::string> failed = Err(Error{"exec: \"x\": executable file not found in $PATH"});
    EXPECT_EQ(UsageScreen(failed), ExpectedUsage("      - \x1b[38;5;27mferrimond.json\x1b[0m in the directory "
                                                 "where the command is located\n"));
}

}  // namespace
}  // namespace ferri
