// "watch-files": noticing that credential files changed, so that they are reloaded without a signal.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sys/error.hpp"

namespace ferri {

// Watches the directories of a set of files (so that a file replaced by a rename, or a Kubernetes
// secret volume swapping its "..data" link, counts as well as one written in place). Once a change
// has settled (no further change for `settle`), calls `changed` on its own thread; the list of
// files is asked for again after each call, as a reload may have changed it.
class FileWatcher {
  public:
    static constexpr std::chrono::milliseconds kSettle{1000};

    FileWatcher(std::function<std::vector<std::string>()> files, std::function<void()> changed,
                std::chrono::milliseconds settle = kSettle)
        : files_(std::move(files)), changed_(std::move(changed)), settle_(settle) {}
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Starts the watching thread (once); the watcher must live as long as the process.
    std::optional<Error> start();
    // Any thread: whether changes lead to `changed` (a reload may turn the key off and on).
    void enable(bool on) { enabled_.store(on); }

  private:
    void run();
    void watchAll();
    // Whether an event in directory `wd` about `name` concerns a watched file.
    bool concerns(int wd, const std::string& name) const;

    std::function<std::vector<std::string>()> files_;
    std::function<void()> changed_;
    std::chrono::milliseconds settle_;
    std::atomic<bool> enabled_{true};
    int fd_ = -1;
    // The watching thread's alone.
    std::map<int, std::string> dirs_;                     // watch descriptor -> directory
    std::map<std::string, std::set<std::string>> names_;  // directory -> names of watched files in it
};

}  // namespace ferri
