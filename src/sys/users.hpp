// The local user and group database ("/etc/passwd", "/etc/group").
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sys/error.hpp"

namespace ferri {

// User id and group id for a login name and an optional group name (empty: the user's primary group).
Result<std::pair<uint32_t, uint32_t>> GetUserIds(const std::string& user, const std::string& group);

// Login name of the real user id, falling back to $USER when $USER and $HOME are both set.
Result<std::string> CurrentUserName();

}  // namespace ferri
