// Command-line options: the table, the single-token flag parser, the run-mode exclusivity check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferri {

struct Options {
    bool foreground = false;
    bool daemon = false;
    bool showPid = false;
    bool showcfg = false;
    bool passphrase = false;
    bool help = false;
    bool version = false;
    bool mono = false;
    bool check = false;
    std::string config;
};

// Why parsing stopped the program: the text for standard error and the exit status (2 for a
// malformed argument, 0 for -h / --h).
struct ParseStop {
    int exitCode = 2;
    std::string stderrText;
};

// Parses the arguments after the program name into opts; prog is the program name as invoked.
// Arguments after the point where parsing stops are left alone.
std::optional<ParseStop> ParseOptions(const std::vector<std::string>& args, const std::string& prog, Options& opts);

// "Usage of PROG:\n" and one entry per option, in byte order of the names.
std::string OptionListing(const std::string& prog);

// How many of the run-mode options (the five of old and --check) are set.
int RunModeCount(const Options& opts);

// The text in double quotes, escaped the way the parser's error lines show a rejected value:
// printable characters as they are, controls and invalid bytes as \n, \x01, \u0085 and the like.
std::string QuoteText(std::string_view text);

// The process-wide option values: written once by main, read-only afterwards.
Options& GlobalOptions();

// Whether the environment asks for no colour: NO_COLOR set and not empty, which has the effect of --mono.
bool NoColorWanted();

}  // namespace ferri
