// Finding the configuration file (--config or the default places) and reading it into the record.
#include "config/discovery.hpp"

#include <cerrno>

#include "config/json_codec.hpp"
#include "config/preprocess.hpp"
#include "console/status.hpp"
#include "sys/paths.hpp"

namespace ferri {

namespace {

// Settles which configuration file a run uses and decodes it into cfg. readConfig takes the named
// file if an option is given; otherwise it tries the home directory, the executable's directory
// and the system path in turn. Each try goes through ReadConfigFile, whose error number tells a
// missing file from a broken one.
constexpr const char* kFileName = "ferrimond.json";
constexpr const char* kSystemConfig = "/etc/ferrimond/config.json";

}  // namespace

// Errors from each stage are passed on with their system error number intact, which the search in
// readConfig depends on.
Result<void> ReadConfigFile(const std::string& path, Config& cfg) {
    auto text = ReadConfigText(path);
    if (!text) return Err(text.error());
    auto json = PreprocessJson(*text, path);
    if (!json) return Err(json.error());
    return DecodeConfig(*json, cfg);
}

void readConfig(const std::string& configOption, bool mono, Config& cfg, std::string& configPath, int exitCode) {
    // A caller's non-zero exitCode replaces each usual code; with 0 the usual one stands.
    const auto code = [exitCode](int usual) { return exitCode != 0 ? exitCode : usual; };
    if (!configOption.empty()) {
        // The caller gets the path as it was typed, while reading and its error message use the
        // absolute form.
        configPath = configOption;
        auto abs = AbsPath(configOption);
        CheckError(ErrorOf(abs), true, code(kExitUsage), mono,
                   "Cannot get the absolute path to configuration file: %s.", configOption);
        CheckError(ErrorOf(ReadConfigFile(*abs, cfg)), true, code(kExitRead), mono,
                   "Failed to read configuration file: %s.", *abs);
        return;
    }

    for (int candidate = 1; candidate <= 3; ++candidate) {
        std::string path;
        if (candidate == 1) {
            auto home = HomeDir();
            // Passing false makes this a warning only: an unknown home directory skips this
            // candidate and the search continues.
            if (CheckError(ErrorOf(home), false, kWarn, mono, "Failed to fetch home path.")) continue;
            path = JoinPath(*home, kFileName);
        } else if (candidate == 2) {
            auto dir = ExecDir();
            if (CheckError(ErrorOf(dir), false, kWarn, mono, "Failed to fetch executable path.")) continue;
            path = JoinPath(*dir, kFileName);
        } else {
            path = kSystemConfig;
        }

        auto read = ReadConfigFile(path, cfg);
        if (read) {
            configPath = path;
            return;
        }
        // A file that is not there (itself or one it includes) only moves the search on.
        if (read.error().sys == ENOENT) continue;
        // A file that exists but cannot be read or decoded ends the run, so a mistake in it is not
        // hidden by falling through to the next place.
        CheckError(ErrorOf(read), true, code(kExitRead), mono, "Failed to read configuration file: %s.", path);
    }
    OutputError(true, code(kExitConfig), mono, "Cannot find configuration file.");
}

}  // namespace ferri
