// Reading and checking the session-ticket key file.
#include "tls/ticket_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ferri {

namespace {

// One key is 16 bytes of name, 32 of hmac and 32 of aes, in that order; the offsets in
// ParseTicketKeys and EncodeTicketKeys depend on it.
constexpr std::size_t kKeyBytes = 80;
constexpr std::size_t kLineChars = (kKeyBytes + 2) / 3 * 4;  // 108, one '=' of padding
constexpr std::size_t kMaxFile = 1024 * 1024;
// A character's position is its six-bit value, and both decoding and encoding rely on this order.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' included, so padding in the middle of a line is
// refused.
int sextet(char c) {
    const std::size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Strict: exactly the canonical form of 80 bytes, so a damaged line never passes as another key.
std::optional<std::array<uint8_t, kKeyBytes>> decodeLine(std::string_view line) {
    if (line.size() != kLineChars || line[kLineChars - 1] != '=') return std::nullopt;
    std::array<uint8_t, kKeyBytes> out{};
    // Only the lowest held bits still matter; older ones shift out of the top harmlessly. After
    // two characters 12 bits are held, one byte is written and 4 stay for the next.
    uint32_t bits = 0;
    int held = 0;
    std::size_t n = 0;
    // Leaves out the final '='. The 107 characters carry 642 bits: 80 bytes, which fill out
    // exactly, and 2 bits left over.
    for (std::size_t i = 0; i + 1 < kLineChars; ++i) {
        const int v = sextet(line[i]);
        if (v < 0) return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[n++] = static_cast<uint8_t>(bits >> held);
        }
    }
    // The unused low bits of the last character must be zero.
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return out;
}

// Newlines are not listed because the caller has already cut the text at them; '\r' is, so files
// with CRLF line ends parse.
std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\v\f";
    const std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

// Keeps the order of the lines, which matters because FileTicketKeys seals new tickets with the
// first key. One bad line fails the whole text, and the error gives its number without quoting it,
// as the line may hold key material.
Result<std::vector<TicketKey>> ParseTicketKeys(std::string_view text) {
    std::vector<TicketKey> keys;
    int lineNo = 0;
    while (!text.empty()) {
        // Counted before blank lines are skipped, so the number agrees with what an editor shows.
        ++lineNo;
        const std::size_t nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) continue;
        auto bytes = decodeLine(line);
        if (!bytes) return Err(Error{fmt::format("line {}: not the base64 form of an 80-byte key", lineNo)});
        TicketKey k;
        std::copy_n(bytes->begin(), 16, k.name.begin());
        std::copy_n(bytes->begin() + 16, 32, k.hmac.begin());
        std::copy_n(bytes->begin() + 48, 32, k.aes.begin());
        keys.push_back(k);
    }
    if (keys.empty()) return Err(Error{"no key in the file"});
    return keys;
}

// The inverse of ParseTicketKeys: one canonical line per key, in the same order, which parses back
// to the same keys.
std::string EncodeTicketKeys(const std::vector<TicketKey>& keys) {
    std::string out;
    for (const TicketKey& k : keys) {
        uint8_t raw[kKeyBytes];
        std::copy(k.name.begin(), k.name.end(), raw);
        std::copy(k.hmac.begin(), k.hmac.end(), raw + 16);
        std::copy(k.aes.begin(), k.aes.end(), raw + 48);
        for (std::size_t i = 0; i < kKeyBytes; i += 3) {
            // 80 bytes are 26 groups of three and one of two. At i = 78 left is 2, so the third
            // character is coded and the fourth is '='.
            const std::size_t left = kKeyBytes - i;
            const uint32_t v = raw[i] << 16 | (left > 1 ? raw[i + 1] << 8 : 0) | (left > 2 ? raw[i + 2] : 0);
            out += kAlphabet[v >> 18 & 63];
            out += kAlphabet[v >> 12 & 63];
            out += left > 1 ? kAlphabet[v >> 6 & 63] : '=';
            out += left > 2 ? kAlphabet[v & 63] : '=';
        }
        out += '\n';
    }
    return out;
}

// Takes the effective ids, as these decide the process's access to files.
KeyFileReader KeyFileReader::Self() { return KeyFileReader{::geteuid(), ::getegid()}; }

// Judges only the values passed in and touches no file; path serves the messages. With the
// daemon's group, root's file at 0640 passes, while 0644 fails for other users and 0660 for group
// write. At 0600 the group does not matter.
std::optional<Error> CheckTicketFileMode(const std::string& path, mode_t mode, uid_t owner, gid_t group,
                                         const KeyFileReader& reader) {
    // Drops the file-type bits, so that messages show the mode as chmod takes it.
    const unsigned bits = mode & 07777;
    if (owner != 0 && owner != reader.uid) {
        return Error{fmt::format("{}: owned by user {}, neither root nor the daemon's user {}; chown it", path, owner,
                                 reader.uid)};
    }
    if ((mode & S_IRWXO) != 0) {
        return Error{fmt::format("{}: open to other users (mode {:04o}); chmod o= it", path, bits)};
    }
    // Refused even for the daemon's own group: whoever can write the file can choose the keys.
    if ((mode & S_IWGRP) != 0) {
        return Error{fmt::format("{}: writable by its group (mode {:04o}); chmod g-w it", path, bits)};
    }
    if ((mode & (S_IRGRP | S_IXGRP)) != 0 && group != reader.gid) {
        return Error{
            fmt::format("{}: readable by group {}, not the daemon's group {} (mode {:04o}); chgrp it or "
                        "chmod 600 it",
                        path, group, reader.gid, bits)};
    }
    return std::nullopt;
}

Result<std::string> ReadTicketKeyFile(const std::string& path, const KeyFileReader& reader) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // regular-file test then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(SysError("open", path, errno));
    struct stat st;
    // Examines the opened descriptor rather than the path, so the file that was checked is the one
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Err(SysError("stat", path, err));
    }
    std::optional<Error> bad;
    if (!S_ISREG(st.st_mode)) bad = Error{"read " + path + ": not a regular file"};
    if (!bad) bad = CheckTicketFileMode(path, st.st_mode, st.st_uid, st.st_gid, reader);
    std::string text;
    while (!bad) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bad = SysError("read", path, errno);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after each block, so text passes the limit by at most one buffer; a file of
        // exactly 1 MiB is still accepted.
        if (text.size() > kMaxFile) bad = Error{"read " + path + ": file larger than 1 MiB"};
    }
    ::close(fd);
    if (bad) return Err(*bad);
    auto keys = ParseTicketKeys(text);
    std::fill(text.begin(), text.end(), '\0');
    if (!keys) return Err(Error{path + ": " + keys.error().message});
    // Returns the keys re-encoded, not the file's own text, so blank lines and stray blanks are
    // gone.
    return EncodeTicketKeys(*keys);
}

}  // namespace ferri
