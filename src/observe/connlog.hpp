// The connection log: one logfmt line per ended connection, failed handshake or failed dial on
// standard output, written by a thread of its own so that a full pipe never stalls a loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "observe/counters.hpp"
#include "sys/error.hpp"

namespace ferri::observe {

// What a TLS side agreed on; `on` is false for a plain side.
struct TlsInfo {
    bool on = false;
    std::string version;
    std::string cipher;
    std::string sni;
    std::string alpn;
    std::string subject;  // the peer's certificate subject (RFC 2253), when it sent one
};

// One line's content. Which fields a line shows depends on its event.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    std::string tunnel;
    std::string client;
    std::string backend;
    TlsInfo clientTls;
    TlsInfo backendTls;
    uint64_t bytes[2] = {};  // kToClient, kToBackend
    std::chrono::nanoseconds duration{0};
    End end = End::Client;
    Side side = Side::Client;
    Failure reason = Failure::Other;
    std::string error;
};

// "2024-05-01T12:00:00.123Z": RFC 3339 in UTC with milliseconds.
std::string Rfc3339(std::chrono::system_clock::time_point t);

// Appends " key=value" (no blank before the first field), quoting the value when it is empty or
// holds a blank, '=', '"', a backslash or any byte outside printable ASCII.
void AppendField(std::string& line, std::string_view key, std::string_view value);

// Values a peer chooses (a server name, a certificate subject, a protocol name, an error text that
// may quote any of them) are cut to this many bytes, so that no client sets the length of a line.
inline constexpr std::size_t kMaxPeerValue = 256;
// AppendField with the value cut to kMaxPeerValue bytes and, when it was longer, the marker
// "...[N bytes cut]" after it (inside the quotes, which a cut value always gets).
void AppendPeerField(std::string& line, std::string_view key, std::string_view value);

// The three kinds of line, each ending in a line feed:
//   event=conn        time event tunnel client backend [client TLS fields] [backend TLS fields]
//                     bytes_to_backend bytes_to_client duration end [error]
//   event=handshake   time event tunnel side client backend reason error
//   event=dial        time event tunnel client backend error
// A backend whose TLS handshake failed gets a handshake line with side=backend.
std::string FormatConnection(const LogRecord& r);
std::string FormatHandshakeFailure(const LogRecord& r);
std::string FormatDialFailure(const LogRecord& r);

// Collects lines from any thread and writes them to a descriptor from a thread of its own. A line
// that does not fit in the pending buffer is dropped and counted, so a caller never waits for
// the descriptor.
class LogWriter {
  public:
    // With stamp, each line starts with the time it was queued (UtcTimestamp) and a blank.
    explicit LogWriter(int fd, std::size_t capacity = 256 * 1024, bool stamp = false);
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Starts the writing thread, which runs until the process ends.
    void start();
    // Writes to the file at path (appended, created 0640) instead of the descriptor given; the
    // file is opened by the caller's process, here and at every reopen.
    std::optional<Error> useFile(const std::string& path, bool mono);
    // Asks the writing thread to open the file again before its next write (log rotation): lines
    // written so far are in the old file, every later one in the new, none lost or written twice.
    // Async-signal-safe.
    void reopen();
    // Queues a line; false when it was dropped.
    bool post(std::string_view line);
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Writes what is pending on the calling thread (for tests without the thread).
    void flush();
    // Waits until the writing thread has written every line queued so far, or for `limit` at most
    // (a reader that has stopped reading must not hold up the process's end).
    void settle(std::chrono::milliseconds limit);

  private:
    void run();
    bool writeAll(const std::string& text);

    std::optional<Error> openFile();

    int fd_;
    std::string path_;                 // the log file, when there is one
    bool mono_ = false;                // for the warning of a failed reopen
    std::atomic<bool> reopen_{false};  // set by reopen(), taken by the writing thread
    std::size_t capacity_;
    bool stamp_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::string pending_;
    bool busy_ = false;  // the writing thread holds lines taken from pending_
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace ferri::observe
