// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "config/preprocess.hpp"
namespace ferri {
Result<std::string> PreprocessJson(std::string_view t, const std::string&) { return std::string(t); }
std::optional<Error> checkJsonError(std::string_view, std::string_view, const std::string&, int) { return std::nullopt; }
}  // namespace ferri
