// Session-ticket keys: rotation without locks, and the OpenSSL callback that seals and opens
// tickets with them.
#include "tls/ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

namespace ferri {

namespace {

// Session tickets are sealed and opened here with keys that rotate by clock period, shared by
// concurrent handshakes without a lock. UseTicketKeys ties a key store to a context, and
// ticketCallback then asks it for the current key when sealing, or for the key a ticket names when
// opening. Each slot's tag is the synchronisation point: a period number when its words hold a
// key, otherwise one of the two negative marks below. write claims a slot through the tag, and
// read checks the tag before and after copying.
constexpr std::int64_t kEmpty = -1;
constexpr std::int64_t kBusy = -2;

// The key is copied as whole 64-bit words: 16 + 32 + 32 = 80 bytes make 10. A remainder would be
// lost in the division behind kWords.
static_assert(sizeof(TicketKey) % sizeof(std::uint64_t) == 0);

// The slot of a period; periods before the clock's zero (the one before the first) land in range too.
int slotOf(std::int64_t p, int slots) { return static_cast<int>(((p % slots) + slots) % slots); }

std::int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool freshKey(TicketKey& key) {
    return RAND_bytes(key.name.data(), key.name.size()) == 1 && RAND_bytes(key.aes.data(), key.aes.size()) == 1 &&
           RAND_bytes(key.hmac.data(), key.hmac.size()) == 1;
}

// The static is initialised once even under concurrent calls, so UseTicketKeys stores the pointer
// under the same index the callback reads.
int keysIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Fetched once: an implicit fetch per ticket would look the cipher up in OpenSSL's shared store.
const EVP_CIPHER* ticketCipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

bool initMac(EVP_MAC_CTX* hctx, TicketKey& key) {
    // A writable array because the OSSL_PARAM constructor takes a non-const char pointer; the
    // length 0 below makes it measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

// OpenSSL's ticket callback: 1 sealed or opened, 2 opened and to be replaced, 0 no ticket (sealing)
// or an unknown key (opening: a full handshake follows), -1 failure.
int ticketCallback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx,
                   int enc) {
    auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
    const EVP_CIPHER* cipher = ticketCipher();
    if (keys == nullptr || cipher == nullptr) return enc ? 0 : -1;
    TicketKey key;
    int result = 1;
    if (enc) {
        if (!keys->current(key) || RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1) {
            result = 0;
        } else {
            // The name travels in the ticket, and find matches on it when the ticket comes back.
            std::memcpy(keyName, key.name.data(), key.name.size());
            if (EVP_EncryptInit_ex(cctx, cipher, nullptr, key.aes.data(), iv) != 1 || !initMac(hctx, key)) result = -1;
        }
    } else {
        bool renew = false;
        if (!keys->find(keyName, key, renew)) {
            result = 0;
        } else if (EVP_DecryptInit_ex(cctx, cipher, nullptr, key.aes.data(), iv) != 1 || !initMac(hctx, key)) {
            result = -1;
        } else {
            result = renew ? 2 : 1;
        }
    }
    // Both branches end here, so the stack copy of the key is wiped on failure too.
    OPENSSL_cleanse(&key, sizeof key);
    return result;
}

}  // namespace

// A period of zero or less becomes 3600, which also keeps period() from dividing by zero.
RotatingTicketKeys::RotatingTicketKeys(std::int64_t periodSeconds, Clock now)
    : periodSeconds_(periodSeconds > 0 ? periodSeconds : 3600), now_(now ? std::move(now) : Clock(steadySeconds)) {
    // rotate decides by the tags, so every slot must be marked empty before the first key is made.
    for (auto& slot : slots_) {
        slot.tag.store(kEmpty, std::memory_order_relaxed);
        for (auto& w : slot.words) w.store(0, std::memory_order_relaxed);
    }
    rotate(period());
}

// Whole periods since the clock's zero: with 3600 s, second 7199 is in period 1 and second 7200 in
// period 2.
std::int64_t RotatingTicketKeys::period() const { return now_() / periodSeconds_; }

bool RotatingTicketKeys::read(const Slot& slot, TicketKey& out, std::int64_t& p) const {
    const std::int64_t before = slot.tag.load(std::memory_order_acquire);
    if (before < 0) return false;
    std::uint64_t words[kWords];
    for (std::size_t i = 0; i < kWords; ++i) words[i] = slot.words[i].load(std::memory_order_relaxed);
    // Pairs with the release fence in write: if any word above came from a newer write, the tag
    // load below sees that the tag has moved on, and the mixed copy is dropped.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.tag.load(std::memory_order_relaxed) != before) return false;
    std::memcpy(&out, words, sizeof out);
    OPENSSL_cleanse(words, sizeof words);
    p = before;
    return true;
}

void RotatingTicketKeys::write(Slot& slot, std::int64_t expected, std::int64_t tag, const TicketKey* key) {
    // Only the thread that swaps the tag it saw for kBusy may touch the words; a loser returns
    // without writing.
    if (!slot.tag.compare_exchange_strong(expected, kBusy, std::memory_order_relaxed)) return;
    std::atomic_thread_fence(std::memory_order_release);
    std::uint64_t words[kWords] = {};
    if (key != nullptr) std::memcpy(words, key, sizeof words);
    for (std::size_t i = 0; i < kWords; ++i) slot.words[i].store(words[i], std::memory_order_relaxed);
    OPENSSL_cleanse(words, sizeof words);
    // Published last, so a reader that acquires this tag sees all the words stored before it.
    slot.tag.store(tag, std::memory_order_release);
}

bool RotatingTicketKeys::rotate(std::int64_t p) {
    Slot& slot = slots_[slotOf(p, kSlots)];
    std::int64_t seen = slot.tag.load(std::memory_order_acquire);
    // A slot already at p needs no work, and a newer period in it must not be overwritten by a
    // thread with an older clock reading.
    if (seen == kBusy || seen >= p) return seen == p;
    TicketKey key;
    const bool made = freshKey(key);
    // If no random bytes could be had, the slot is left empty, and a later current() tries again.
    write(slot, seen, made ? p : kEmpty, made ? &key : nullptr);
    OPENSSL_cleanse(&key, sizeof key);
    // Keys of periods before the two kept ones are wiped now rather than when their slot's turn
    // comes again.
    for (auto& other : slots_) {
        const std::int64_t tag = other.tag.load(std::memory_order_acquire);
        // With p = 7 the periods 5 to 7 stay and 4 or older is wiped. Passing the tag just read
        // keeps a slot refilled meanwhile from being erased.
        if (tag >= 0 && tag < p - (kSlots - 1)) write(other, tag, kEmpty, nullptr);
    }
    // Read again because another thread may have won the slot; its key counts if it is already
    // complete.
    return made && slot.tag.load(std::memory_order_acquire) == p;
}

bool RotatingTicketKeys::current(TicketKey& out) {
    const std::int64_t p = period();
    std::int64_t got = 0;
    if (read(slots_[slotOf(p, kSlots)], out, got) && got == p) return true;
    if (rotate(p) && read(slots_[slotOf(p, kSlots)], out, got) && got == p) return true;
    // Another handshake is writing this period's key: the last period's still seals for now.
    return read(slots_[slotOf(p - 1, kSlots)], out, got) && got == p - 1;
}

bool RotatingTicketKeys::find(const unsigned char* name, TicketKey& out, bool& renew) {
    const std::int64_t p = period();
    for (const auto& slot : slots_) {
        std::int64_t got = 0;
        // The range is checked as well as the tag, since find does not rotate and an expired key
        // may still be in its slot.
        if (!read(slot, out, got) || got > p || got < p - (kSlots - 1)) continue;
        if (std::memcmp(out.name.data(), name, out.name.size()) == 0) {
            renew = got != p;
            return true;
        }
    }
    // read may have left a key that did not match in out.
    OPENSSL_cleanse(&out, sizeof out);
    return false;
}

void UseTicketKeys(SSL_CTX* ctx, TicketKeys* keys) {
    SSL_CTX_set_ex_data(ctx, keysIndex(), keys);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketCallback);
}

}  // namespace ferri
