// Version line, usage screen and the build number taken from revision stamps.
#include "cli/screens.hpp"

#include <fmt/format.h>

#include <charconv>

#include "console/status.hpp"
#include "sys/paths.hpp"

namespace ferri {

namespace {

// One revision stamp per source module; the highest is the build number.
constexpr std::string_view kMainStamp = "$Rev: 6137 $";
// Fed one by one to GetBuild, which keeps the highest number. All of these are below the main
// stamp's 6137, so they change the build number only when the main stamp has not been taken.
constexpr std::string_view kOtherStamps[] = {
    "$Rev: 5502 $",  // config
    "$Rev: 5502 $",  // common
    "$Rev: 5389 $",  // usage
    "$Rev: 5347 $",  // procattr
    "$Rev: 5546 $",  // password
};

// Returns a view into the caller's text, with nothing copied. Text made of blanks alone gives an
// empty view; for " 6137 " the first and last positions are 1 and 4, so 4 characters remain.
std::string_view TrimBlanks(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// A signed decimal number filling the whole text, or 0.
int ParseRevision(std::string_view s) {
    // from_chars takes a minus sign but no plus, so the plus is removed by hand. A second sign is
    // refused, or "+-5" would pass as -5.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return 0;
    }
    int n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end check refuses trailing text, so "12x" gives 0 and not 12. A number too large for int
    // gives 0 as well.
    if (ec != std::errc{} || end != s.data() + s.size()) return 0;
    return n;
}

// The closing reset ends all attributes, not just the red, so bold text set before the option does
// not carry on after it.
std::string OptionForm(std::string_view name) { return fmt::format("\033[31m{}\033[0m", name); }

}  // namespace

// Raises build to the stamp's number if that is higher, and otherwise leaves it alone, so stamps
// can be taken in any order. "$Rev: 6137 $" is cut after the colon to " 6137 $", loses its last
// character, and is trimmed to "6137". A stamp without a colon or with an unreadable number
// changes nothing as long as build is not negative.
void GetBuild(std::string_view stamp, int& build) {
    const size_t colon = stamp.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = stamp.substr(colon + 1);
    // The stamp's closing "$" is dropped whatever it is; a stamp ending at the colon has nothing.
    if (rest.empty()) return;
    rest.remove_suffix(1);
    const int n = ParseRevision(TrimBlanks(rest));
    if (n > build) build = n;
}

// Holds the one build number of the process, handed out by reference so that the two functions
// below can raise it. It is 0 until a stamp has been taken.
int& BuildNumber() {
    static int build = 0;
    return build;
}

void TakeMainStamp() { GetBuild(kMainStamp, BuildNumber()); }

void TakeOtherStamps() {
    for (std::string_view stamp : kOtherStamps) GetBuild(stamp, BuildNumber());
}

// Both forms hold the same words and differ only in the colour codes, so a change to one text has
// to be made in the other as well.
std::string VersionLine(int build, bool mono) {
    if (mono) return fmt::format("\nFerrimond (version {}, build {})\n", kVersionText, build);
    return fmt::format(
        "\n\033[38;5;13;1mFerrimond \033[0m(version \033[38;5;27m{}\033[0m, build \033[38;5;33m{}\033[0m)\n",
        kVersionText, build);
}

// Puts the whole screen together as one string: five numbered ways to call the program, each with
// a command line and an entry per option. The option names are coloured once at the top and
// reused, so a name reads the same in the command line and in its entry.
std::string UsageScreen(const Result<std::string>& execDir) {
    const std::string config = OptionForm("--config") + "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
    const std::string prog = "\033[0;34;1mferrimond\033[0m";
    const std::string mono = OptionForm("--mono");
    const std::string foreground = OptionForm("--foreground");
    const std::string showPid = OptionForm("--show-pid");
    const std::string daemon = OptionForm("--daemon");
    const std::string showcfg = OptionForm("--showcfg");
    const std::string passphrase = OptionForm("--passphrase");
    const std::string help = OptionForm("--help");
    const std::string version = OptionForm("--version");
    const std::string check = OptionForm("--check");

    // The directory is pasted in, never used as a format: it may hold "%" or "{}".
    std::string execLine;
    // Without a known directory the line still names the file, but describes its place in words.
    if (execDir.has_value()) {
        execLine = "      - \033[38;5;27m" + *execDir +
                   "/ferrimond.json\033[0m\n        (directory where the command is located)\n";
    } else {
        execLine = "      - \033[38;5;27mferrimond.json\033[0m in the directory where the command is located\n";
    }
    // Built once because the sections for running and for showing the configuration both list the
    // same search order.
    const std::string defaults =
        "     Specify a configuration file. By default, it uses the following files in order:\n" + execLine +
        "      - \033[38;5;27m~/ferrimond.json\033[0m\n"
        "      - \033[38;5;27m/etc/ferrimond/config.json\033[0m\n\n";
    // Joins its parts without a format call. This matters for the defaults text, which carries the
    // directory and may hold braces.
    const auto entry = [](const std::string& option, std::string_view text) {
        return "   " + option + "\n" + std::string(text);
    };

    std::string out = "\033[1mUsage:\033[0m\n\n";
    // The square brackets are plain text that marks optional arguments; only the braces are filled
    // in. The bold set at the start covers the section number and ends at the colour codes of the
    // program name.
    out += fmt::format("\033[1m1. {} {} [{}] [{}] [{}] [{}]\n\n", prog, config, mono, foreground, showPid, daemon);
    out += "   Run as daemon service.\n\n";
    out += entry(config, defaults);
    out += entry(foreground, "     Running in the foreground, don't create fork process.\n\n");
    out += entry(showPid, "     Display process ID.\n\n");
    out += entry(mono, "     Disable to colorize the output.\n\n");
    out += entry(daemon, "     Create fork process with configured user and group (internal used).\n\n");
    // The passphrase option appears in this section alone, as it affects only how the
    // configuration is displayed.
    out += fmt::format("\033[1m2. {} {} [{}] [{}] [{}]\n\n", prog, showcfg, config, passphrase, mono);
    out += "   Display current configuration.\n\n";
    out += entry(showcfg, "     Show current configuration.\n\n");
    out += entry(config, defaults);
    out += entry(passphrase, "     Whether to display pass phrase when displaying configuration.\n\n");
    out += entry(mono, "     Disable to colorize the output.\n\n");
    out += fmt::format("\033[1m3. {} {}\n\n", prog, help);
    out += "   Display usage.\n\n";
    out += entry(help, "     Display the usage.\n\n");
    out += fmt::format("\033[1m4. {} {} [{}]\n\n", prog, version, mono);
    out += "   Display version information.\n\n";
    out += entry(version, "      Display version information.\n\n");
    out += entry(mono, "     Disable to colorize the output.\n\n");
    out += fmt::format("\033[1m5. {} {} [{}] [{}]\n\n", prog, check, config, mono);
    out += "   Check the configuration before deploying it.\n\n";
    out += entry(check,
                 "     Check every tunnel's files, settings, listen endpoint and backend, then exit;\n"
                 "     exit code 5 when an error is found.\n\n");
    return out;
}

// Prints whatever the build number is at that moment, so the stamps have to be taken before this
// call; otherwise the line says build 0.
void showVersion(bool mono) { WriteOut(VersionLine(BuildNumber(), mono)); }

// A failed directory lookup is handed on as it is, since UsageScreen has its own wording for that
// case and the screen still appears.
void showUsage() { WriteOut(UsageScreen(ExecDir())); }

}  // namespace ferri
