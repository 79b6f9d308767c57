// Fuzz target for the metrics endpoint's request parser and its answers, fed the bytes a scraper sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "observe/metrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using S = ferri::observe::HttpRequest::State;
    const auto req = ferri::observe::ParseHttpRequest(text);
    if (req.state == S::Incomplete && size >= ferri::observe::kMaxRequestHead) std::abort();
    if (req.state == S::Bad && req.status < 400) std::abort();
    if (req.state == S::Complete) {
        // Only a finished head is complete, and its path is a clean absolute path without a query.
        if (text.find("\r\n\r\n") == std::string_view::npos) std::abort();
        if (req.path.empty() || req.path.front() != '/' || req.path.find('?') != std::string::npos) std::abort();
        for (const unsigned char c : req.path) {
            if (c < 0x21 || c > 0x7e) std::abort();
        }
    }
    // Whatever came in, the answer is one well-formed head with a length that matches its body.
    const std::string out = ferri::observe::Respond(req, [] { return std::string("x 1\n"); });
    const std::size_t end = out.find("\r\n\r\n");
    if (!out.starts_with("HTTP/1.1 ") || end == std::string::npos) std::abort();
    const std::size_t len = out.find("Content-Length: ");
    if (len == std::string::npos || len > end) std::abort();
    const std::size_t body = std::strtoul(out.c_str() + len + 16, nullptr, 10);
    const bool head = req.state == S::Complete && req.method == "HEAD";
    if (!head && out.size() - end - 4 != body) std::abort();
    // The endpoint text reader must cope with the same bytes.
    (void)ferri::observe::ParseMetricsEndpoint(text.substr(0, 64));
    return 0;
}
