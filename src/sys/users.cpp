// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "sys/users.hpp"
namespace ferri {
Result<std::pair<uint32_t, uint32_t>> GetUserIds(const std::string&, const std::string&) { return Err({"not implemented"}); }
Result<std::string> CurrentUserName() { return Err({"not implemented"}); }
}  // namespace ferri
