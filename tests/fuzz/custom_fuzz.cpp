// Fuzz target: custom TLS settings strings of any content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ferri::TlsSettings settings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto err = ferri::applyCustom(text, settings);
    // A failure names an item; success leaves lists only as long as the text allows.
    if (err && err->message.empty()) __builtin_trap();
    if (settings.nextProtos && settings.nextProtos->size() > size + 1) __builtin_trap();
    // Items without a colon are named by places inside the text, in order.
    size_t last = 0;
    for (const auto& item : ferri::ItemsWithoutColon(text)) {
        if (item.offset == 0 || item.offset > size || item.offset <= last || text[item.offset - 1] == ';') {
            __builtin_trap();
        }
        last = item.offset;
    }
    return 0;
}
