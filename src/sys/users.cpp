// User and group lookups read straight from the local database files, without NSS.
#include "sys/users.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ferri {

namespace {

// Turns a login name and an optional group name into numeric ids, and a user id back into a name.
// GetUserIds and CurrentUserName read the files whole through readWhole and hand the text to
// UserIdsFrom and UserNameFrom, which open nothing themselves. Those two walk the text with
// forEachEntry and convert ids with ParseId. The fields passed between the helpers are views into
// that text, so it must outlive them. No result is kept: a later call reads the files again.
constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kGroupFile = "/etc/group";

Result<std::string> readWhole(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(SysError("open", path, errno));
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal that arrives before any data is no failure, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Err(SysError("read", path, err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Empty fields are kept so that positions stay fixed: "a::5:" gives "a", "", "5" and "". The views
// point into the caller's text.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
}

// Calls fn with the fields of each entry line until it returns true. Blank lines, comments and the
// "+"/"-" lines of NIS compat mode are not entries.
template <class Fn>
bool forEachEntry(std::string_view text, size_t minFields, Fn&& fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts; pos then lands one past the size, which ends
        // the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
        const auto fields = splitFields(line);
        // Short lines are skipped without an error. This check is also what keeps the callers'
        // fixed indexes, up to f[3] for passwd and f[2] for group, in range.
        if (fields.size() < minFields) continue;
        if (fn(fields)) return true;
    }
    return false;
}

// passwd: name:password:uid:gid:gecos:home:shell; group: name:password:gid:members.
constexpr size_t kPasswdFields = 4;
constexpr size_t kGroupFields = 3;

// The first entry with the name wins, and later duplicates are not seen. An empty name is refused
// up front, since it would match an entry whose first field is empty.
Result<std::vector<std::string_view>> findByName(std::string_view text, size_t minFields, const std::string& name,
                                                 const char* kind) {
    if (name.empty()) return Err(Error{std::string(kind) + ": no " + kind + " name given"});
    std::vector<std::string_view> found;
    if (!forEachEntry(text, minFields, [&](const std::vector<std::string_view>& f) {
            if (f[0] != name) return false;
            found = f;
            return true;
        })) {
        return Err(Error{std::string(kind) + ": unknown " + kind + " " + name});
    }
    return found;
}

// Replaces ParseId's message with one that names the entry and the field at fault.
Result<uint32_t> fieldId(std::string_view text, const char* kind, const std::string& name, const char* what) {
    auto id = ParseId(text);
    if (!id) return Err(Error{std::string(kind) + " " + name + ": invalid " + what + " \"" + std::string(text) + "\""});
    return *id;
}

}  // namespace

Result<uint32_t> ParseId(std::string_view text) {
    if (text.empty()) return Err(Error{"invalid id \"\": empty"});
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return Err(Error{"invalid id \"" + std::string(text) + "\": not a decimal number"});
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after every digit, so v is at most 4294967295 before a step and 42949672959 after
        // it, and 64 bits cannot overflow however long the text is. "4294967296" fails on its last
        // digit; leading zeros pass, so "007" is 7.
        if (v > UINT32_MAX) return Err(Error{"invalid id \"" + std::string(text) + "\": out of range"});
    }
    return static_cast<uint32_t>(v);
}

Result<std::pair<uint32_t, uint32_t>> UserIdsFrom(std::string_view passwd, std::string_view groups,
                                                  const std::string& user, const std::string& group) {
    auto entry = findByName(passwd, kPasswdFields, user, "user");
    if (!entry) return Err(entry.error());
    auto uid = fieldId((*entry)[2], "user", user, "user id");
    if (!uid) return Err(uid.error());
    // Without a group name the groups text is not looked at, so GetUserIds may pass it empty. With
    // one, the user's own group field is not parsed, and a bad value there does no harm.
    if (group.empty()) {
        auto gid = fieldId((*entry)[3], "user", user, "group id");
        if (!gid) return Err(gid.error());
        return std::pair{*uid, *gid};
    }
    auto gentry = findByName(groups, kGroupFields, group, "group");
    if (!gentry) return Err(gentry.error());
    auto gid = fieldId((*gentry)[2], "group", group, "group id");
    if (!gid) return Err(gid.error());
    return std::pair{*uid, *gid};
}

std::optional<std::string> UserNameFrom(std::string_view passwd, uint32_t uid) {
    std::optional<std::string> name;
    forEachEntry(passwd, kPasswdFields, [&](const std::vector<std::string_view>& f) {
        auto id = ParseId(f[2]);
        // An entry with a bad id or an empty name is passed over, so a later entry with the same
        // id can still match.
        if (!id || *id != uid || f[0].empty()) return false;
        name = std::string(f[0]);
        return true;
    });
    return name;
}

Result<std::pair<uint32_t, uint32_t>> GetUserIds(const std::string& user, const std::string& group) {
    auto passwd = readWhole(kPasswdFile);
    if (!passwd) return Err(passwd.error());
    std::string groups;
    if (!group.empty()) {
        auto g = readWhole(kGroupFile);
        if (!g) return Err(g.error());
        groups = std::move(*g);
    }
    return UserIdsFrom(*passwd, groups, user, group);
}

Result<std::string> CurrentUserName() {
    const uid_t uid = ::getuid();
    auto passwd = readWhole(kPasswdFile);
    // A failed read is not returned yet: the environment may still give a name.
    if (passwd) {
        if (auto name = UserNameFrom(*passwd, uid)) return *name;
    }
    const char* user = std::getenv("USER");
    const char* home = std::getenv("HOME");
    if (user != nullptr && *user != '\0' && home != nullptr && *home != '\0') return std::string(user);
    // The read error comes first, because "unknown user id" holds only if the file was really
    // searched.
    if (!passwd) return Err(passwd.error());
    return Err(Error{"user: unknown user id " + std::to_string(uid)});
}

}  // namespace ferri
