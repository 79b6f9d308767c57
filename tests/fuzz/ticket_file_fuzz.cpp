// Fuzzes the session-ticket key file parser: accepted text encodes back to keys that read the
// same, and no error message repeats any of the file's text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/ticket_file.hpp"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ticket key parser broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto keys = ferri::ParseTicketKeys(text);
    if (keys) {
        Require(!keys->empty(), "no keys but no error");
        const std::string again = ferri::EncodeTicketKeys(*keys);
        auto back = ferri::ParseTicketKeys(again);
        Require(back && *back == *keys, "encoded keys read differently");
        return 0;
    }
    // The message is made of fixed words and a line number: a run of eight of the file's
    // base64 characters in it would be a piece of a key.
    const std::string& msg = keys.error().message;
    for (size_t i = 0; i + 8 <= text.size(); ++i) {
        const std::string_view piece(text.data() + i, 8);
        if (piece.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") !=
            std::string_view::npos) {
            continue;
        }
        Require(msg.find(piece) == std::string::npos, "the message shows the file's text");
    }
    return 0;
}
