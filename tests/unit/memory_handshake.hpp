// One TLS handshake between two contexts over a memory BIO pair, for the tests of resumption.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/openssl.hpp"

struct MemoryHandshake {
    SSL_SESSION* session = nullptr;  // the client's, when the handshake completed; the caller frees it
    bool completed = false;          // both sides finished the handshake
    bool resumed = false;            // the server resumed the offered session
};

// Runs the handshake, offering session when given; reads once on the client afterwards so that a
// TLS 1.3 ticket, which comes after the handshake, is taken in.
inline MemoryHandshake RunMemoryHandshake(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* offered) {
    ferri::SslPtr s(SSL_new(server)), c(SSL_new(client));
    BIO *sb = nullptr, *cb = nullptr;
    BIO_new_bio_pair(&sb, 0, &cb, 0);
    SSL_set_bio(s.get(), sb, sb);
    SSL_set_bio(c.get(), cb, cb);
    SSL_set_accept_state(s.get());
    SSL_set_connect_state(c.get());
    if (offered != nullptr) SSL_set_session(c.get(), offered);
    bool sDone = false, cDone = false;
    for (int i = 0; i < 20 && !(sDone && cDone); ++i) {
        cDone = cDone || SSL_do_handshake(c.get()) == 1;
        sDone = sDone || SSL_do_handshake(s.get()) == 1;
    }
    MemoryHandshake out;
    out.completed = sDone && cDone;
    out.resumed = SSL_session_reused(s.get()) == 1;
    if (out.completed) {
        unsigned char byte;
        SSL_read(c.get(), &byte, 1);
        // A session of a connection freed without close_notify is no longer offered.
        SSL_shutdown(c.get());
        out.session = SSL_get1_session(c.get());
    }
    ERR_clear_error();
    return out;
}
