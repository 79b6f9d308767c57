// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "sys/handover.hpp"
namespace ferri {
TempFile CreateTempByData(std::string_view, mode_t, uid_t, gid_t, std::string_view) { return {{}, Error{"not implemented"}}; }
std::optional<Error> DeleteTempFiles(const std::string&) { return std::nullopt; }
}  // namespace ferri
