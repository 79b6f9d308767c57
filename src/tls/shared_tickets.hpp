// Session-ticket keys from the "ticket-keys" file, so that instances sharing the file resume each
// other's sessions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sys/error.hpp"
#include "tls/ticket_keys.hpp"

namespace ferri {

// A fixed set of keys: the first seals new tickets, every one opens them, and a ticket opened by
// any but the first is replaced by a new one. Never changes once built, so handshakes on every
// thread read it without a lock; a reload builds a new set and hands it to new contexts.
class FileTicketKeys final : public TicketKeys {
  public:
    explicit FileTicketKeys(std::vector<TicketKey> keys);
    ~FileTicketKeys() override;
    FileTicketKeys(const FileTicketKeys&) = delete;
    FileTicketKeys& operator=(const FileTicketKeys&) = delete;

    bool current(TicketKey& out) override;
    bool find(const unsigned char* name, TicketKey& out, bool& renew) override;

  private:
    std::vector<TicketKey> keys_;
};

// The keys of the file as ReadTicketKeyFile returns them (or as the hand-over file carries them).
Result<std::shared_ptr<TicketKeys>> SharedTicketKeys(const std::string& text);

// Reads the file at path again and makes its keys.
Result<std::shared_ptr<TicketKeys>> LoadSharedTicketKeys(const std::string& path);

}  // namespace ferri
