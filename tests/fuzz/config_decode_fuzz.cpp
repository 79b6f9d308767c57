// Fuzzes the configuration decoder: any bytes either fail cleanly or decode to a record that survives
// an encode-decode round trip unchanged, in both the full and the display form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/json_codec.hpp"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "round trip broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool display : {false, true}) {
        ferri::Config first;
        auto r = ferri::DecodeConfig(text, first, display);
        if (!r) {
            Require(!r.error().message.empty(), "empty error message");
            continue;
        }
        // The decoder accepts only valid UTF-8, so every text it produced must come back unchanged.
        for (const char* unit : {" ", "    "}) {
            const std::string encoded = ferri::EncodeConfig(first, unit, display);
            ferri::Config second;
            Require(ferri::DecodeConfig(encoded, second, display).has_value(), "encoded text does not decode");
            Require(second == first, "decoded record differs");
            // The display form must also read back through the full decoder, minus the loaded data.
            ferri::Config full;
            Require(ferri::DecodeConfig(ferri::EncodeConfig(first, unit, true), full).has_value(),
                    "display text does not decode");
            Require(ferri::EncodeConfig(full, unit, true) == ferri::EncodeConfig(first, unit, true),
                    "display text changed");
        }
    }
    return 0;
}
