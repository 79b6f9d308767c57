// Text of OpenSSL's error queue.
#include "tls/openssl.hpp"

#include <openssl/err.h>

namespace ferri {

// Takes the oldest error first and joins the entries with "; ", each cut to fit the 256-byte
// buffer.
std::string OpenSslErrors() {
    std::string out;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

}  // namespace ferri
