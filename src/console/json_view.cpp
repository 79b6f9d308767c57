// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "console/json_view.hpp"
namespace ferri {
std::string decodeEscapeText(std::string_view t) { return std::string(t); }
std::string multiLines(std::string_view t, int, int, std::string_view) { return std::string(t); }
std::string PlainJSON(std::string_view t, int) { return std::string(t); }
std::string ColorJSON(std::string_view t, std::string_view, int) { return std::string(t); }
}  // namespace ferri
