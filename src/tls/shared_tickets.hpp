// Session tickets sealed with the keys of the "ticket-keys" file, so that instances sharing the
// file resume each other's sessions.
#pragma once

#include <openssl/ssl.h>

#include <vector>

#include "tls/ticket_file.hpp"

namespace ferri {

// Sets the keys every listener built afterwards uses; called once, before any worker starts.
// Without a call, listeners keep OpenSSL's own per-context ticket key.
void SetSharedTicketKeys(std::vector<TicketKey> keys);

// Makes ctx seal and open tickets with the shared keys, when there are any.
void UseSharedTicketKeys(SSL_CTX* ctx);

}  // namespace ferri
