// Writing and removing the pid file.
#include "sys/pidfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ferri {

namespace {

// A copy of the path that stays valid until the process ends: the remover may run on any thread.
char gPath[4096];
std::atomic<bool> gWritten{false};

}  // namespace

std::optional<Error> WritePidFile(const std::string& path) {
    if (path.size() + 16 >= sizeof gPath) return Error{"pid file " + path + ": path too long", ENAMETOOLONG};
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return SysError("open", temp, errno);
    const std::string text = std::to_string(::getpid()) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int writeErr = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return SysError("write", temp, written ? errno : writeErr);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return SysError("rename", path, err);
    }
    std::memcpy(gPath, path.c_str(), path.size() + 1);
    gWritten.store(true);
    return std::nullopt;
}

void RemovePidFile() {
    if (gWritten.exchange(false)) ::unlink(gPath);
}

}  // namespace ferri
