// Fuzzes the ClientHello reader: it must never read past its input, agree with itself on every
// prefix of a hello it accepts, and stay within its limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "tls/client_hello.hpp"

namespace {

using namespace ferri;
using Status = ClientHelloParse::Status;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ClientHello reader broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so that AddressSanitizer catches any read past it.
    std::vector<uint8_t> in(data, data + size);
    const ClientHelloParse p = ParseClientHello(std::span<const uint8_t>(in.data(), in.size()));
    switch (p.status) {
        case Status::Complete: {
            Require(p.length > 0 && p.length <= size && p.length <= kClientHelloLimit, "length outside the input");
            Require(!p.hasServerName || (!p.serverName.empty() && p.serverName.size() <= 255), "bad name");
            // The hello's records alone read the same; every shorter prefix is still partial.
            std::vector<uint8_t> alone(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(p.length));
            const ClientHelloParse again = ParseClientHello(alone);
            Require(again.status == Status::Complete && again.length == p.length && again.serverName == p.serverName,
                    "the hello alone reads differently");
            for (size_t n : {size_t{0}, size_t{1}, p.length / 2, p.length - 1}) {
                Require(ParseClientHello(std::span<const uint8_t>(alone.data(), n)).status == Status::Partial,
                        "a prefix of a hello is not partial");
            }
            break;
        }
        case Status::Partial:
            Require(size < kClientHelloLimit, "a whole limit of input is still partial");
            break;
        case Status::NotTls:
        case Status::Malformed:
            Require(p.reason != nullptr && p.reason[0] != '\0', "refusal without a reason");
            break;
    }
    return 0;
}
