// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "config/json_codec.hpp"
namespace ferri {
Result<void> DecodeConfig(std::string_view, Config&, bool) { return Err({"not implemented"}); }
std::string EncodeConfig(const Config&, std::string_view, bool) { return "{}"; }
std::string String(const Config& c) { return EncodeConfig(c, "    "); }
}  // namespace ferri
