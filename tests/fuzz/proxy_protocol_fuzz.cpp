// Fuzzes the PROXY protocol parser: it must never look past the header it reports, agree with
// itself on every prefix, and read back what the encoder writes for the addresses it found.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proxy/proxy_protocol.hpp"

namespace {

using namespace ferri;
using Status = ProxyParse::Status;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "PROXY header parser broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so that AddressSanitizer catches any read past it.
    std::vector<uint8_t> in(data, data + size);
    const ProxyParse p = ParseProxyHeader(std::span<const uint8_t>(in.data(), in.size()));
    if (p.status == Status::Complete) {
        Require(p.length > 0 && p.length <= size, "length outside the input");
        Require(p.length <= (p.version == ProxyVersion::V1 ? kProxyV1MaxLength : kProxyV2MaxLength), "too long");
        // The header alone, without what follows it, parses the same.
        std::vector<uint8_t> header(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(p.length));
        const ProxyParse alone = ParseProxyHeader(header);
        Require(alone.status == Status::Complete && alone.length == p.length && alone.info == p.info,
                "the header alone parses differently");
        // Any shorter prefix is incomplete, so a reader may consume it whole.
        for (size_t n : {size_t{0}, p.length / 2, p.length - 1}) {
            std::vector<uint8_t> prefix(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
            Require(ParseProxyHeader(prefix).status == Status::Partial, "a prefix of a header is not partial");
        }
        for (ProxyVersion v : {ProxyVersion::V1, ProxyVersion::V2}) {
            const std::string again = EncodeProxyHeader(v, p.info);
            const ProxyParse back = ParseProxyHeader({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
            Require(back.status == Status::Complete && back.length == again.size(), "encoding does not parse");
            Require(back.info.hasAddresses == p.info.hasAddresses, "encoding loses the addresses");
            Require(EncodeProxyHeader(v, back.info) == again, "encoding is not stable");
            if (!p.info.source.v6 && !p.info.destination.v6) Require(back.info == p.info, "encoding changes addresses");
        }
    } else if (p.status == Status::Partial) {
        Require(size < kProxyV2MaxLength, "a whole maximum-length input is still partial");
    }
    return 0;
}
