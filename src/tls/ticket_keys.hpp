// Session-ticket keys of a TLS listener: which key seals new tickets and which keys still open old
// ones. The store is an interface so that keys can come from elsewhere than this process.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace ferri {

struct TicketKey {
    std::array<unsigned char, 16> name{};  // sent in the ticket; picks the key that opens it
    std::array<unsigned char, 32> aes{};   // AES-256-CBC
    std::array<unsigned char, 32> hmac{};  // HMAC-SHA256
};

// Called from handshakes on every worker thread at once; neither call may block.
class TicketKeys {
  public:
    virtual ~TicketKeys() = default;
    // The key for new tickets; false when there is none (no ticket is issued then).
    virtual bool current(TicketKey& out) = 0;
    // The key a ticket names; renew is set when tickets under it should be replaced by new ones.
    virtual bool find(const unsigned char* name, TicketKey& out, bool& renew) = 0;
};

// Fresh random keys: a new one seals tickets every period, and the two before it still open the
// tickets they sealed, so a ticket stays usable for two to three periods (longer than OpenSSL's
// default ticket lifetime of two hours with an hour's period). Older keys are wiped as soon as a
// handshake sees the new period. Rotation happens inside whichever handshake first sees the new
// period, without a lock: keys live in slots of atomic words behind a sequence tag, a reader that
// meets a slot being written takes the key before it or finds none, and never waits.
class RotatingTicketKeys final : public TicketKeys {
  public:
    using Clock = std::function<std::int64_t()>;  // seconds, never going back
    explicit RotatingTicketKeys(std::int64_t periodSeconds = 3600, Clock now = {});

    bool current(TicketKey& out) override;
    bool find(const unsigned char* name, TicketKey& out, bool& renew) override;

  private:
    static constexpr int kSlots = 3;  // the period's key and the two before it
    static constexpr std::size_t kWords = sizeof(TicketKey) / sizeof(std::uint64_t);
    struct Slot {
        std::atomic<std::int64_t> tag;  // the key's period; kEmpty, or kBusy while being written
        std::array<std::atomic<std::uint64_t>, kWords> words;
    };

    std::int64_t period() const;
    // A consistent copy of the slot's key and its period, or false.
    bool read(const Slot& slot, TicketKey& out, std::int64_t& period) const;
    // Fills the slot of period p with a new key unless another thread is at it; false then.
    bool rotate(std::int64_t p);
    void write(Slot& slot, std::int64_t expected, std::int64_t tag, const TicketKey* key);

    std::int64_t periodSeconds_;
    Clock now_;
    Slot slots_[kSlots];
};

// Seals and opens the listener's session tickets with keys; keys must outlive the context.
void UseTicketKeys(SSL_CTX* ctx, TicketKeys* keys);

}  // namespace ferri
