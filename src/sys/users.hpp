// The local user and group database ("/etc/passwd", "/etc/group").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/error.hpp"

namespace ferri {

// User id and group id for a login name and an optional group name (empty: the user's primary group).
Result<std::pair<uint32_t, uint32_t>> GetUserIds(const std::string& user, const std::string& group);

// Login name of the real user id, falling back to $USER when $USER and $HOME are both set.
Result<std::string> CurrentUserName();

// The pieces below work on the database texts, so they can be tried without touching /etc.

// An id as the databases write it: unsigned decimal digits only, at most 32 bits.
Result<uint32_t> ParseId(std::string_view text);

// GetUserIds on the given texts of "/etc/passwd" and "/etc/group".
Result<std::pair<uint32_t, uint32_t>> UserIdsFrom(std::string_view passwd, std::string_view groups,
                                                  const std::string& user, const std::string& group);

// The login name of the first passwd entry with this user id, if any.
std::optional<std::string> UserNameFrom(std::string_view passwd, uint32_t uid);

}  // namespace ferri
