// A shared object that one thread replaces while the accept loops of every worker read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace ferri {

// Replaced whole (a reload's new record, pool or TLS context); read as a shared_ptr copy. The
// accept loops keep a copy of their own (PublishedCopy) and take the lock only after a change, so
// a connection costs one atomic load of the version.
template <class T>
class Published {
  public:
    Published() = default;
    Published(std::shared_ptr<T> v) : value_(std::move(v)) {}  // NOLINT: stands for the pointer
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    Published& operator=(std::shared_ptr<T> v) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            value_.swap(v);
        }
        version_.fetch_add(1, std::memory_order_release);
        return *this;  // the old value goes here, outside the lock
    }
    std::shared_ptr<T> load() const {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }
    operator std::shared_ptr<T>() const { return load(); }  // NOLINT: read like the pointer
    explicit operator bool() const { return load() != nullptr; }
    uint64_t version() const { return version_.load(std::memory_order_acquire); }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
    std::atomic<uint64_t> version_{0};
};

// One reader's copy of a Published value, refreshed when the version has moved.
template <class T>
class PublishedCopy {
  public:
    const std::shared_ptr<T>& get(const Published<T>& p) {
        const uint64_t v = p.version();
        if (v != seen_ || !loaded_) {
            value_ = p.load();
            seen_ = v;
            loaded_ = true;
        }
        return value_;
    }

  private:
    std::shared_ptr<T> value_;
    uint64_t seen_ = 0;
    bool loaded_ = false;
};

}  // namespace ferri
