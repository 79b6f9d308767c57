// Fuzz target for the option parser: the input, split at NUL bytes, is the argument list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    ferri::Options opts;
    const auto stop = ferri::ParseOptions(args, "ferrimond", opts);
    const std::string listing = ferri::OptionListing("ferrimond");
    if (stop) {
        // Only the two documented exits, and the listing always closes the text.
        if (stop->exitCode != 0 && stop->exitCode != 2) std::abort();
        if (stop->stderrText.size() < listing.size() ||
            stop->stderrText.compare(stop->stderrText.size() - listing.size(), listing.size(), listing) != 0) {
            std::abort();
        }
        if (stop->exitCode == 0 && stop->stderrText != listing) std::abort();
        if (stop->exitCode == 2 && stop->stderrText.size() <= listing.size() + 1) std::abort();  // no error line
    }
    // The quoted form is always a whole double-quoted text without raw control bytes.
    const std::string quoted = ferri::QuoteText(args.back());
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    for (unsigned char c : quoted) {
        if (c < 0x20 || c == 0x7f) std::abort();
    }
    return 0;
}
