// Fuzz target for the scan of configuration keys that --check runs over the preprocessed text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& w : ferri::ScanKeys(text)) {
        // Every report names a key that was written and a known key it resembles.
        if (w.key.empty() || w.suggestion.empty() || w.path.size() < w.key.size()) __builtin_trap();
    }
    return 0;
}
