// Error construction from errno.
#include "sys/error.hpp"

#include <cctype>
#include <cstring>

namespace ferri {

std::string ErrnoText(int err) {
    // Copied at once, as a later strerror call may overwrite the returned text.
    std::string s = std::strerror(err);
    // The cast matters: tolower is undefined for negative char values other than EOF.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Error SysError(const std::string& op, const std::string& path, int err) {
    return Error{op + " " + path + ": " + ErrnoText(err), err};
}

}  // namespace ferri
