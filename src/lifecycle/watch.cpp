// inotify on the directories of the watched files, and a pause for a change to settle.
#include "lifecycle/watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "sys/paths.hpp"

namespace ferri {

namespace {

// What replaces or rewrites a file: written and closed, renamed in or out, made, removed, its
// mode or owner changed.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Error> FileWatcher::start() {
    if (fd_ >= 0) return std::nullopt;
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) return Error{std::string("inotify: ") + std::strerror(errno), errno};
    watchAll();
    std::thread([this] { run(); }).detach();
    return std::nullopt;
}

void FileWatcher::watchAll() {
    names_.clear();
    for (const std::string& file : files_()) {
        names_[DirPath(file)].insert(baseName(file));
    }
    for (const auto& [dir, names] : names_) {
        bool known = false;
        for (const auto& [wd, d] : dirs_) known = known || d == dir;
        if (known) continue;
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents | IN_ONLYDIR);
        if (wd >= 0) dirs_[wd] = dir;
    }
}

bool FileWatcher::concerns(int wd, const std::string& name) const {
    const auto dir = dirs_.find(wd);
    if (dir == dirs_.end()) return false;
    const auto names = names_.find(dir->second);
    if (names == names_.end()) return false;
    // A Kubernetes secret volume swaps its "..data" link (and makes "..<time>" directories) for
    // files that are links through it.
    return names->second.count(name) != 0 || name.starts_with("..");
}

void FileWatcher::run() {
    using Clock = std::chrono::steady_clock;
    alignas(inotify_event) char buf[16 * 1024];
    bool pending = false;
    Clock::time_point due{};  // the last change to a watched file, plus the pause
    for (;;) {
        int timeout = -1;
        if (pending) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout);
        if (n < 0) {
            if (errno != EINTR) ::usleep(100 * 1000);
            continue;
        }
        if (n == 0 && pending) {
            // Settled: nothing more for a whole pause.
            pending = false;
            if (enabled_.load()) changed_();
            watchAll();
            continue;
        }
        for (;;) {
            const ssize_t len = ::read(fd_, buf, sizeof(buf));
            if (len <= 0) break;
            for (ssize_t off = 0; off < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
                if (ev->mask & IN_IGNORED) dirs_.erase(ev->wd);
                if ((ev->mask & IN_Q_OVERFLOW) || (!name.empty() && concerns(ev->wd, name))) {
                    pending = true;
                    due = Clock::now() + settle_;
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
}

}  // namespace ferri
