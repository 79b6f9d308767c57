// What a side's "address" names, and the text messages show for it.
#include "config/endpoint.hpp"

#include <algorithm>
#include <cctype>

namespace ferri {

// Tells Unix socket addresses from network ones and checks the settings that depend on the
// difference. UnixAddressOf drops the five-character prefix and takes a leading '@' as the mark of
// an abstract name; AddressProblem builds on that split. The checks return an empty optional both
// when all is well and when they do not apply.
std::optional<UnixAddress> UnixAddressOf(std::string_view address) {
    if (!IsUnixAddress(address)) return std::nullopt;
    std::string_view rest = address.substr(5);
    if (rest.starts_with('@')) return UnixAddress{std::string(rest.substr(1)), true};
    return UnixAddress{std::string(rest), false};
}

std::optional<std::string> AddressProblem(std::string_view address) {
    auto unix = UnixAddressOf(address);
    if (!unix) return std::nullopt;
    if (auto why = UnixAddressProblem(*unix)) return why;
    if (!unix->abstract && !unix->name.starts_with('/')) return "a socket path must be absolute";
    return std::nullopt;
}

std::string SideEndpoint(const std::string& address, int32_t port) {
    if (IsUnixAddress(address)) return address;
    return Endpoint(address, port);
}

// Reads octal by hand: "0660" goes 0, 6, 54, 432, which is 0660. Four digits can reach 07777, so
// "1777" passes the digit test and is refused by the range test.
Result<mode_t> ParseSocketMode(std::string_view text) {
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        return Err(Error{"want octal digits such as \"0660\""});
    }
    mode_t mode = 0;
    for (char c : text) mode = mode * 8 + static_cast<mode_t>(c - '0');
    if (mode > 0777) return Err(Error{"only permission bits (up to 0777)"});
    return mode;
}

// An absent mode and one that does not parse both give the default, so no error is reported from
// here.
mode_t SocketModeOf(const TCPListen& l) {
    if (!l.SocketMode) return kDefaultSocketMode;
    auto mode = ParseSocketMode(*l.SocketMode);
    return mode ? *mode : kDefaultSocketMode;
}

std::optional<std::string> UnixTlsProblem(const TCPConnect& c) {
    if (!c.ConnectTLS || !IsUnixAddress(c.Addr) || !c.ServerName.empty()) return std::nullopt;
    std::string verify = c.ServerVerify;
    verify.erase(0, verify.find_first_not_of(" \t\r\n"));
    // For a blank value npos + 1 wraps to 0, so this erases from the start and leaves an empty
    // string.
    verify.erase(verify.find_last_not_of(" \t\r\n") + 1);
    std::transform(verify.begin(), verify.end(), verify.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (verify == "skip") return std::nullopt;
    return "a TLS connect side on a Unix address needs \"server-name\" unless \"server-verify\" is \"skip\"";
}

}  // namespace ferri
