// logfmt lines and the thread that writes them.
#include "observe/connlog.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "console/status.hpp"

namespace ferri::observe {

std::string Rfc3339(std::chrono::system_clock::time_point t) { return UtcTimestamp(t); }

namespace {

// One such byte is enough to quote the whole value. An empty value is quoted too, so that it shows
// as key="" and not as a bare key= with nothing after it.
bool needsQuotes(std::string_view v) {
    if (v.empty()) return true;
    for (const unsigned char c : v) {
        if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c >= 0x7f) return true;
    }
    return false;
}

void field(std::string& line, std::string_view key, uint64_t n) { AppendField(line, key, fmt::format("{}", n)); }

// A plain side adds no fields at all. SNI, ALPN and subject come from the peer, so they go through
// the length cut, and an empty one is left out instead of being shown as "".
void tlsFields(std::string& line, std::string_view prefix, const TlsInfo& tls, bool subject) {
    if (!tls.on) return;
    const std::string p(prefix);
    AppendField(line, p + "tls_version", tls.version);
    AppendField(line, p + "tls_cipher", tls.cipher);
    if (!tls.sni.empty()) AppendPeerField(line, p + "sni", tls.sni);
    if (!tls.alpn.empty()) AppendPeerField(line, p + "alpn", tls.alpn);
    if (subject && !tls.subject.empty()) AppendPeerField(line, p + "cert_subject", tls.subject);
}

std::string head(const LogRecord& r, std::string_view event) {
    std::string line;
    line.reserve(256);
    AppendField(line, "time", Rfc3339(r.time));
    AppendField(line, "event", event);
    AppendField(line, "tunnel", r.tunnel);
    return line;
}

}  // namespace

// Only the value is checked and escaped; the key goes in as it is, so callers must pass one that
// needs no quoting.
void AppendField(std::string& line, std::string_view key, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    if (!needsQuotes(value)) {
        line += value;
        return;
    }
    line += '"';
    for (const unsigned char c : value) {
        switch (c) {
            case '"':
                line += "\\\"";
                break;
            case '\\':
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                // The byte is unsigned, so the shift gives an index from 0 to 15: 0xC3 becomes
                // \xc3. UTF-8 text is therefore escaped byte by byte.
                if (c < 0x20 || c >= 0x7f) {
                    line += "\\x";
                    line += hex[c >> 4];
                    line += hex[c & 0xF];
                } else {
                    line += static_cast<char>(c);
                }
        }
    }
    line += '"';
}

// The cut is made before escaping and counts raw bytes, so 256 bytes that each become \xNN still
// take 1024 characters. A value of 300 bytes keeps 256 and ends in "...[44 bytes cut]"; one of
// exactly 256 is left whole.
void AppendPeerField(std::string& line, std::string_view key, std::string_view value) {
    if (value.size() <= kMaxPeerValue) {
        AppendField(line, key, value);
        return;
    }
    AppendField(line, key, value.substr(0, kMaxPeerValue));
    // The cut value may not have needed quotes; the marker holds blanks and brackets, so it does.
    if (line.back() != '"') {
        // An unquoted value was copied byte for byte, so it starts exactly kMaxPeerValue from the
        // end. A value containing a quote would have been quoted already, which is why the last
        // character tells the two cases apart.
        const std::size_t start = line.size() - kMaxPeerValue;
        line.insert(start, 1, '"');
        line += '"';
    }
    line.insert(line.size() - 1, fmt::format("...[{} bytes cut]", value.size() - kMaxPeerValue));
}

std::string FormatConnection(const LogRecord& r) {
    std::string line = head(r, "conn");
    AppendField(line, "client", r.client);
    AppendField(line, "backend", r.backend);
    tlsFields(line, "", r.clientTls, true);
    tlsFields(line, "backend_", r.backendTls, false);
    field(line, "bytes_to_backend", r.bytes[kToBackend]);
    field(line, "bytes_to_client", r.bytes[kToClient]);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(r.duration).count();
    // The fraction is padded to six digits: 2045 microseconds give 0.002045, and 1500000 give
    // 1.500000.
    AppendField(line, "duration", fmt::format("{}.{:06}", us / 1000000, us % 1000000));
    AppendField(line, "end", EndName(r.end));
    if (r.end == End::Error || r.end == End::Keepalive || r.end == End::UserTimeout) {
        AppendPeerField(line, "error", r.error);
    }
    line += '\n';
    return line;
}

std::string FormatHandshakeFailure(const LogRecord& r) {
    std::string line = head(r, "handshake");
    AppendField(line, "side", SideName(r.side));
    AppendField(line, "client", r.client);
    AppendField(line, "backend", r.backend);
    AppendField(line, "reason", FailureName(r.reason));
    AppendPeerField(line, "error", r.error);
    line += '\n';
    return line;
}

std::string FormatDialFailure(const LogRecord& r) {
    std::string line = head(r, "dial");
    AppendField(line, "client", r.client);
    AppendField(line, "backend", r.backend);
    AppendPeerField(line, "error", r.error);
    line += '\n';
    return line;
}

LogWriter::LogWriter(int fd, std::size_t capacity, bool stamp) : fd_(fd), capacity_(capacity), stamp_(stamp) {}

// Call it before start(): path_, mono_ and fd_ are read by the writing thread without the lock.
std::optional<Error> LogWriter::useFile(const std::string& path, bool mono) {
    path_ = path;
    mono_ = mono;
    return openFile();
}

std::optional<Error> LogWriter::openFile() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    // fd_ is still untouched here, so after a failed reopen the writer goes on with the descriptor
    // it had.
    if (fd < 0) return SysError("open", path_, errno);
    // The descriptor number stays: a file opened again replaces the old one under it.
    if (fd_ == STDOUT_FILENO || fd_ < 0) {
        fd_ = fd;
        return std::nullopt;
    }
    ::dup2(fd, fd_);
    ::close(fd);
    return std::nullopt;
}

void LogWriter::reopen() {
    reopen_.store(true, std::memory_order_relaxed);
    // The writing thread looks at the flag before every write; an idle one waits for a line.
}

// The detached thread uses this object until the process ends, so the object must never be
// destroyed once started. Call it once: busy_ and the wake-up in post() count on a single writer.
void LogWriter::start() {
    std::thread([this] { run(); }).detach();
}

bool LogWriter::post(std::string_view line) {
    bool wasEmpty = false;
    // Made before taking the lock to keep the locked part short; two threads may thus queue their
    // lines slightly out of stamp order.
    const std::string stamp = stamp_ ? UtcTimestamp(std::chrono::system_clock::now()) + " " : std::string();
    {
        std::lock_guard lock(mu_);
        // Only waiting lines count, not the batch being written, so memory can reach about twice
        // the capacity. A line longer than the capacity is always dropped.
        if (pending_.size() + stamp.size() + line.size() > capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        wasEmpty = pending_.empty();
        pending_ += stamp;
        pending_ += line;
    }
    // The writer sleeps only while pending_ is empty, so only the first line into an empty buffer
    // has to wake it.
    if (wasEmpty) wake_.notify_one();
    return true;
}

void LogWriter::flush() {
    std::string out;
    {
        std::lock_guard lock(mu_);
        out.swap(pending_);
    }
    writeAll(out);
}

void LogWriter::settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // An empty pending_ is not enough, since the writer empties it before it writes; busy_ covers
    // that batch. Lines posted meanwhile prolong the wait, and the caller isn't told whether the
    // limit ran out.
    idle_.wait_for(lock, limit, [this] { return pending_.empty() && !busy_; });
}

bool LogWriter::writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so each pass goes on from what was accepted.
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;  // the reader has gone: what is left is lost, as with any other output
        }
    }
    return true;
}

void LogWriter::run() {
    std::string out;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            // Cleared only on the next pass, after writeAll has returned, so settle() can't wake
            // while a batch is still being written.
            busy_ = false;
            if (pending_.empty()) idle_.notify_all();
            wake_.wait(lock, [this] { return !pending_.empty(); });
            out.clear();
            // The swap takes all waiting lines as one batch and hands the emptied buffer back for
            // reuse, so post() is held up only briefly and never by the write itself.
            out.swap(pending_);
            busy_ = true;
        }
        // A rotation takes effect between two writes: what was taken from pending_ goes to the new file.
        if (!path_.empty() && reopen_.exchange(false, std::memory_order_relaxed)) {
            CheckError(openFile(), false, kWarn, mono_,
                       "Failed to reopen connection log file %s; the lines go on to the file open before.", path_);
        }
        // Only this thread waits when the reader is slow; the loops keep posting until the buffer
        // is full, and then lines are dropped.
        writeAll(out);
    }
}

}  // namespace ferri::observe
