// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "cli/options.hpp"
namespace ferri {
std::optional<ParseStop> ParseOptions(const std::vector<std::string>&, const std::string&, Options&) { return std::nullopt; }
std::string OptionListing(const std::string&) { return {}; }
int RunModeCount(const Options& o) { return o.foreground + o.daemon + o.showcfg + o.help + o.version; }
Options& GlobalOptions() { static Options o; return o; }
}  // namespace ferri
