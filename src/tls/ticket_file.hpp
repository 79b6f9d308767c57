// The session-ticket key file: one base64 line per key, shared by instances that resume each
// other's sessions. Key bytes never appear in any message.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "tls/ticket_keys.hpp"

namespace ferri {

// Every non-blank line (blanks around it ignored) must be the padded standard base64 form of
// exactly 80 bytes, in this order: the name a ticket carries, the key of its MAC, the key of its
// cipher; at least one key. The first key makes new tickets, every key opens them.
Result<std::vector<TicketKey>> ParseTicketKeys(std::string_view text);

// The keys in the form ParseTicketKeys reads, one line each.
std::string EncodeTicketKeys(const std::vector<TicketKey>& keys);

// Fails when the mode lets anyone but the owner read the file.
std::optional<Error> CheckTicketFileMode(const std::string& path, mode_t mode);

// Reads, checks and parses the file at path; returns the keys in EncodeTicketKeys form.
Result<std::string> ReadTicketKeyFile(const std::string& path);

}  // namespace ferri
