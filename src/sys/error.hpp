// Error values: every fallible operation returns Result<T> and the caller decides at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace ferri {

struct Error {
    std::string message;  // as the user reads it, e.g. "open /x.pem: no such file or directory"
    int sys = 0;          // errno when one caused it, so callers can tell a missing file apart
};

// Error built from errno for an operation on a path, worded like "open /x: no such file or directory".
Error SysError(const std::string& op, const std::string& path, int err);
// The lower-case strerror text ("no such file or directory").
std::string ErrnoText(int err);

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
#else
// clang 14 (used for the fuzz builds) lacks <expected>; this is the subset the code base uses.
struct Unexpected {
    Error error;
};
inline Unexpected Err(Error e) { return Unexpected{std::move(e)}; }

template <class T>
class Result {
  public:
    Result() : v_(T{}) {}
    Result(T v) : v_(std::move(v)) {}
    Result(Unexpected u) : e_(std::move(u.error)) {}
    bool has_value() const { return v_.has_value(); }
    explicit operator bool() const { return has_value(); }
    T& value() & { return *v_; }
    const T& value() const& { return *v_; }
    T&& value() && { return std::move(*v_); }
    T& operator*() & { return *v_; }
    const T& operator*() const& { return *v_; }
    T* operator->() { return &*v_; }
    const T* operator->() const { return &*v_; }
    const Error& error() const { return e_; }
    Error& error() { return e_; }

  private:
    std::optional<T> v_;
    Error e_;
};

template <>
class Result<void> {
  public:
    Result() = default;
    Result(Unexpected u) : ok_(false), e_(std::move(u.error)) {}
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {}
    const Error& error() const { return e_; }
    Error& error() { return e_; }

  private:
    bool ok_ = true;
    Error e_;
};
#endif

// The error of a failed result, or nothing: the form CheckError takes.
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
    if (r.has_value()) return std::nullopt;
    return r.error();
}

}  // namespace ferri
