// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "sys/password.hpp"
namespace ferri {
PasswordAnswer GetPassword(std::string_view, int) { return {{}, Error{"not implemented"}}; }
}  // namespace ferri
