// Fuzz target: the pinning walk and the chain check over arbitrary presented bytes and PEM text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tls/pinning.hpp"

// Input: one byte with the number of presented certificates (up to four), then each as a two-byte
// big-endian length and its bytes; whatever follows is the pin file's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t count = data[0] % 5;
    size_t at = 1;
    ferri::RawCerts presented;
    for (size_t i = 0; i < count && at + 2 <= in.size(); ++i) {
        const size_t len = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        presented.push_back(in.substr(at, len));
        at += presented.back().size();
    }
    ferri::List<ferri::CertItem> pins;
    pins.push_back(ferri::CertItem{"pins.pem", std::string(in.substr(std::min(at, in.size())))});
    ferri::MatchesPin(presented, pins);
    for (size_t i = 0; i <= presented.size(); ++i) ferri::ChainsUpTo(presented, i);
    return 0;
}
