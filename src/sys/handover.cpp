// The hand-over file: exclusive creation with private permissions, and its guarded removal.
#include "sys/handover.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sys/paths.hpp"

namespace ferri {

namespace {

// A directory where every name seems taken is broken; better to fail than to spin.
constexpr int kMaxAttempts = 10000;

Result<uint32_t> randomNumber() {
    uint32_t v = 0;
    for (;;) {
        const ssize_t n = ::getrandom(&v, sizeof v, 0);
        if (n == static_cast<ssize_t>(sizeof v)) return v;
        if (n < 0 && errno != EINTR) return Err(Error{"getrandom: " + ErrnoText(errno), errno});
    }
}

std::optional<Error> writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

bool InsideDir(std::string_view path, std::string_view dir) {
    const std::string p = CleanPath(path);
    const std::string d = CleanPath(dir);
    if (d == ".") {
        // Every relative path that does not climb out of the working directory.
        return p != "." && p != ".." && !p.starts_with('/') && !p.starts_with("../");
    }
    const std::string prefix = d == "/" ? d : d + "/";
    return p.size() > prefix.size() && p.starts_with(prefix);
}

TempFile CreateTempIn(const std::string& directory, std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                      std::string_view prefix, const std::function<Result<uint32_t>()>& number) {
    if (prefix.find('/') != std::string_view::npos) {
        return {{}, Error{"create temporary file: prefix \"" + std::string(prefix) + "\" contains a path separator"}};
    }
    std::string dir = directory.empty() ? std::string(".") : directory;
    if (dir.back() != '/') dir += '/';

    std::string path;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        auto n = number();
        if (!n) return {{}, n.error()};
        path = dir + std::string(prefix) + std::to_string(*n);
        // 0600 from the first byte, and never an existing name: O_EXCL refuses symbolic links too.
        fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno != EEXIST || attempt + 1 >= kMaxAttempts) return {{}, SysError("open", path, errno)};
    }

    std::optional<Error> err = writeAll(fd, data, path);
    // Mode and owner go through the descriptor, so nothing can swap the name in between; the mode
    // first, while the file is still this process's own: once given away, a launcher with the right
    // to change owners but not to override them could neither set the mode nor remove the file from
    // a sticky directory. (A change of owner clears set-id bits, which this file never has.)
    if (!err && ::fchmod(fd, mode) != 0) err = SysError("chmod", path, errno);
    if (!err && ::fchown(fd, uid, gid) != 0) err = SysError("chown", path, errno);
    if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
    return {path, err};
}

TempFile CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid, std::string_view prefix) {
    return CreateTempIn(TempDir(), data, mode, uid, gid, prefix, randomNumber);
}

std::optional<Error> DeleteTempFiles(const std::string& path) {
    if (!InsideDir(path, TempDir())) return std::nullopt;
    // The cleaned form is what passed the test, so it is also what goes.
    const std::string clean = CleanPath(path);
    if (std::remove(clean.c_str()) != 0) return SysError("remove", clean, errno);
    return std::nullopt;
}

}  // namespace ferri
