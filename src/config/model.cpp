// Tunnel label and endpoint text.
#include "config/model.hpp"

#include <fmt/format.h>

namespace ferri {

std::string Name(const Tunnel& t) {
    return fmt::format("<{}:{} -> {}:{}>", t.Listen.Addr, t.Listen.Port, t.Connect.Addr, t.Connect.Port);
}

std::string Endpoint(const std::string& host, int32_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace ferri
