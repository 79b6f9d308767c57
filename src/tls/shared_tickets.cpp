// The keys of the "ticket-keys" file behind the listeners' ticket callback.
#include "tls/shared_tickets.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "tls/ticket_file.hpp"

namespace ferri {

FileTicketKeys::FileTicketKeys(std::vector<TicketKey> keys) : keys_(std::move(keys)) {}

FileTicketKeys::~FileTicketKeys() {
    if (!keys_.empty()) OPENSSL_cleanse(keys_.data(), keys_.size() * sizeof(TicketKey));
}

bool FileTicketKeys::current(TicketKey& out) {
    if (keys_.empty()) return false;
    out = keys_.front();
    return true;
}

bool FileTicketKeys::find(const unsigned char* name, TicketKey& out, bool& renew) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (std::memcmp(keys_[i].name.data(), name, keys_[i].name.size()) != 0) continue;
        out = keys_[i];
        renew = i != 0;
        return true;
    }
    // A key no longer in the file: a full handshake, and a ticket of the first key.
    return false;
}

Result<std::shared_ptr<TicketKeys>> SharedTicketKeys(const std::string& text) {
    auto keys = ParseTicketKeys(text);
    if (!keys) return Err(keys.error());
    std::shared_ptr<TicketKeys> out = std::make_shared<FileTicketKeys>(std::move(*keys));
    return out;
}

Result<std::shared_ptr<TicketKeys>> LoadSharedTicketKeys(const std::string& path) {
    auto text = ReadTicketKeyFile(path);
    if (!text) return Err(text.error());
    auto keys = SharedTicketKeys(*text);
    OPENSSL_cleanse(text->data(), text->size());
    return keys;
}

}  // namespace ferri
