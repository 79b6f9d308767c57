// The ticket key callback over the shared keys: the first key seals, every key opens.
#include "tls/shared_tickets.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace ferri {

namespace {

// Written before the workers start and only read afterwards.
std::vector<TicketKey> sharedKeys;

const EVP_CIPHER* ticketCipher() {
    // Fetched once: the implicit fetch of EVP_aes_256_cbc() would look it up on every handshake.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

int ticketKeyCallback(SSL*, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH], EVP_CIPHER_CTX* cctx,
                      EVP_MAC_CTX* hctx, int enc) {
    const EVP_CIPHER* cipher = ticketCipher();
    if (cipher == nullptr || sharedKeys.empty()) return -1;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (enc == 1) {
        const TicketKey& k = sharedKeys.front();
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1) return -1;
        std::memcpy(name, k.name.data(), k.name.size());
        if (EVP_EncryptInit_ex(cctx, cipher, nullptr, k.aesKey.data(), iv) != 1) return -1;
        if (EVP_MAC_init(hctx, k.hmacKey.data(), k.hmacKey.size(), params) != 1) return -1;
        return 1;
    }
    const auto k = std::find_if(sharedKeys.begin(), sharedKeys.end(),
                                [&](const TicketKey& key) { return std::memcmp(key.name.data(), name, 16) == 0; });
    // A ticket of a key no longer in the file: a full handshake, and a new ticket.
    if (k == sharedKeys.end()) return 0;
    if (EVP_MAC_init(hctx, k->hmacKey.data(), k->hmacKey.size(), params) != 1) return -1;
    if (EVP_DecryptInit_ex(cctx, cipher, nullptr, k->aesKey.data(), iv) != 1) return -1;
    // A ticket of an older key is replaced by one of the current key.
    return k == sharedKeys.begin() ? 1 : 2;
}

}  // namespace

void SetSharedTicketKeys(std::vector<TicketKey> keys) { sharedKeys = std::move(keys); }

void UseSharedTicketKeys(SSL_CTX* ctx) {
    if (!sharedKeys.empty()) SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback);
}

}  // namespace ferri
