// Status lines: severity, colours, error continuation, one write each.
#include "console/status.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace ferri {

// Builds status lines and writes them straight to descriptors, bypassing stdio buffers. The
// templates in the header fill in the message, StatusLine wraps it in a severity prefix and
// colours, and EmitStatus sends it and, for an abort, ends the process through ExitNow. The
// cleanup hook and the timestamp switch are process-wide atomics, so they can be set on one thread
// and read on another. A short write continues with the remaining bytes, and EINTR retries the
// same ones.
void WriteFd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

namespace {
std::atomic<void (*)()> gCleanup{nullptr};
}  // namespace

void SetExitCleanup(void (*cleanup)()) { gCleanup.store(cleanup); }

void ExitNow(int code) {
    // Loaded once, so the null check and the call use the same pointer even if SetExitCleanup runs
    // meanwhile.
    if (auto cleanup = gCleanup.load()) cleanup();
    ::_exit(code);
}

namespace {
struct Severity {
    std::string_view prefix, label, text;
};
// Code 0 wins over abort: SeverityOf(0, true) is still SUCCESS, while a nonzero code is WARNING or
// ABORTED depending on abort.
Severity SeverityOf(int code, bool abort) {
    if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
    if (!abort) return {"WARNING: ", "38;5;166", "38;5;208"};
    return {"ABORTED: ", "38;5;124", "38;5;9"};
}

std::string ReplaceAll(std::string s, std::string_view from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out += to;
        // Resumes after the match in the source, so a replacement that itself contains "%s" is not
        // matched again.
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}
}  // namespace

std::string_view TextColour(int code, bool abort) { return SeverityOf(code, abort).text; }

std::string ColourFormat(std::string_view format, std::string_view textColour) {
    const std::string back = "\033[" + std::string(textColour) + "m";
    std::string f(format);
    f = ReplaceAll(f, "%s", "\033[38;5;32m%s" + back);
    f = ReplaceAll(f, "%d", "\033[38;5;36m%d" + back);
    f = ReplaceAll(f, "%v", "\033[38;5;2m%v" + back);
    return f;
}

std::string PrintfFormat(std::string format) {
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        // Runs after ColourFormat, which still needs to see "%v" to pick its colour.
        if (format[i + 1] == 'v') format[i + 1] = 's';
        ++i;  // "%%" is a literal per cent sign; the character after it starts afresh
    }
    return format;
}

std::string StatusLine(bool abort, int code, bool mono, const std::string& message, const Error* err) {
    const Severity sev = SeverityOf(code, abort);
    std::string text = message;
    if (err != nullptr) {
        if (mono) {
            text += "\n         Error: " + err->message + ".";
        } else {
            text += "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m" + err->message + "\033[38;5;196m.";
        }
    }
    std::string line;
    if (mono) {
        line.append(sev.prefix).append(text).append("\n");
    } else {
        line.append("\033[").append(sev.label).append(";1m").append(sev.prefix);
        line.append("\033[0;").append(sev.text).append("m").append(text).append("\033[0m\n");
    }
    return line;
}

namespace {
std::atomic<bool> gStamps{false};
}  // namespace

std::string UtcTimestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Rounds down before 1970 so that the fraction stays within 0 to 999: -1 ms gives second -1
    // and fraction 999, where plain division would give 0 and -1.
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

bool FileOrPipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode));
}

// Standard error is examined here once, not for each line.
void SetStatusTimestamps(bool on) { gStamps.store(on && FileOrPipe(2), std::memory_order_relaxed); }

void EmitStatus(bool abort, int code, const std::string& line) {
    if (gStamps.load(std::memory_order_relaxed)) {
        // Joined first, so the stamp and its line go out in one write.
        WriteErr(UtcTimestamp(std::chrono::system_clock::now()) + " " + line);
    } else {
        WriteErr(line);
    }
    if (abort) {
        WriteOut("\n");
        ExitNow(code);
    }
}

}  // namespace ferri
