// The line preprocessor run before JSON decoding: comments, includes, continued lines, delimiter checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/source_map.hpp"
#include "sys/error.hpp"

namespace ferri {

// How many files deep includes may nest below the file being preprocessed.
constexpr int kMaxIncludeDepth = 16;
// The largest file read whole as configuration text.
constexpr size_t kMaxConfigFileSize = 64u << 20;
// The largest preprocessed text, all includes together.
constexpr size_t kMaxConfigTextSize = 64u << 20;

Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

// The preprocessed text with the map back to the files and lines it came from.
struct Preprocessed {
    std::string text;
    SourceMap map;
};
Result<Preprocessed> PreprocessSource(std::string_view text, const std::string& path);

// Whether piece may follow out; the error names line n of path.
std::optional<Error> checkJsonError(std::string_view out, std::string_view piece, const std::string& path, int n);

// Reads a whole configuration file after checking, through symbolic links, that it exists and is
// not a directory ("%s isn't a file"), with regularOnly that it is a regular file ("%s isn't a
// regular file": no FIFO, device or socket); file system errors keep their errno.
Result<std::string> ReadConfigText(const std::string& path, bool regularOnly = false);

// The configuration file at path (made absolute) read and preprocessed again, for a second look at
// what the operator wrote (key and value positions); nothing when a step fails, which the load that
// came first has reported.
std::optional<Preprocessed> ReadPreprocessed(const std::string& path);

}  // namespace ferri
