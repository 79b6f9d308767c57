// Fuzz target: the pinning walk over arbitrary PEM text against arbitrary presented bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tls/pinning.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte splits the input into the presented certificate and the pin file's text.
    if (size == 0) return 0;
    const size_t cut = data[0] % size;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view presented = rest.substr(0, std::min(cut, rest.size()));
    ferri::List<ferri::CertItem> pins;
    pins.push_back(ferri::CertItem{"pins.pem", std::string(rest.substr(presented.size()))});
    ferri::MatchesPin({presented}, pins);
    ferri::MatchesPin({}, pins);
    return 0;
}
