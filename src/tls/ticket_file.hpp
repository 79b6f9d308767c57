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

// The user and group of the process that seals and opens tickets with the keys: the daemon's.
struct KeyFileReader {
    uid_t uid = 0;
    gid_t gid = 0;
    // This process's effective user and group.
    static KeyFileReader Self();
};

// Whoever can write the file chooses the keys that seal every ticket, and whoever can read it opens
// them: the layout of a private key. The owner is root or the reader's user; nobody but the owner
// may write; the group may read only when it is the reader's group; others may do nothing.
std::optional<Error> CheckTicketFileMode(const std::string& path, mode_t mode, uid_t owner, gid_t group,
                                         const KeyFileReader& reader);

// Reads, checks and parses the file at path for reader; returns the keys in EncodeTicketKeys form.
Result<std::string> ReadTicketKeyFile(const std::string& path, const KeyFileReader& reader = KeyFileReader::Self());

}  // namespace ferri
