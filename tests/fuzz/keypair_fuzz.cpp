// Fuzz target for key pair decoding: certificate text, key text and pass phrase from one input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/keypair.hpp"

// The input is "<cert text>\0<key text>\0<pass phrase>"; missing parts are empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    for (int i = 0; i < 2; ++i) {
        const auto nul = in.find('\0');
        parts[i] = in.substr(0, nul);
        in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
    }
    parts[2] = in;

    auto pair = ferri::X509KeyPair(parts[0], parts[1], parts[2]);
    if (pair.has_value() && (!pair->leaf || !pair->key)) __builtin_trap();
    if (!pair.has_value() && pair.error().message.empty()) __builtin_trap();
    // The CA-file test walks the same text with the same reader.
    (void)ferri::PemCertificates(parts[0]);
    return 0;
}
