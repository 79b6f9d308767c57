// The line preprocessor run before JSON decoding: comments, includes, continued lines, delimiter checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace ferri {

Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

// Whether piece may follow out; the error names line n of path.
std::optional<Error> checkJsonError(std::string_view out, std::string_view piece, const std::string& path, int n);

}  // namespace ferri
