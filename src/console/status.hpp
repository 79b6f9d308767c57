// Status lines (SUCCESS / WARNING / ABORTED) on standard error, and the process's exit paths.
#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace ferri {

// Writes the text to the descriptor with as few write(2) calls as possible (one, unless interrupted
// or short); errors are ignored.
void WriteFd(int fd, std::string_view text);
inline void WriteOut(std::string_view text) { WriteFd(1, text); }
inline void WriteErr(std::string_view text) { WriteFd(2, text); }

// Ends the process at once with the status: nothing is unwound, no buffers are flushed.
[[noreturn]] void ExitNow(int code);

// The text colour of a severity ("38;5;28", "38;5;208" or "38;5;9").
std::string_view TextColour(int code, bool abort);

// Colours the "%s", "%d" and "%v" conversions of a printf format, each value returning to textColour.
std::string ColourFormat(std::string_view format, std::string_view textColour);

// Builds the whole status line (with its line feed) from a message already filled in and an
// optional error whose text is appended as the continuation line.
std::string StatusLine(bool abort, int code, bool mono, const std::string& message, const Error* err);

// Writes the line with one write to standard error; with abort, writes "\n" to standard output and
// ends the process with status code.
void EmitStatus(bool abort, int code, const std::string& line);

// A function every end of the process through ExitNow runs first (async-signal-safe, as it may run
// on any thread): the daemon removes its pid file with it.
void SetExitCleanup(void (*cleanup)());

// "2024-05-01T12:00:00.123Z": RFC 3339 in UTC with milliseconds.
std::string UtcTimestamp(std::chrono::system_clock::time_point t);

// Whether the descriptor is a regular file or a pipe (not a terminal, not a socket such as the
// journal's): where lines get a time of their own.
bool FileOrPipe(int fd);

// "log-timestamps": from now on each status line starts with UtcTimestamp and a blank, when
// standard error is a file or a pipe.
void SetStatusTimestamps(bool on);

// The format with its "%v" conversions turned into ones the printf engine knows.
std::string PrintfFormat(std::string format);

template <class... Args>
std::string FormatMessage(bool abort, int code, bool mono, std::string_view format, const Args&... args) {
    const std::string f = PrintfFormat(mono ? std::string(format) : ColourFormat(format, TextColour(code, abort)));
    // A format that does not fit its values must not take the process down on its way to a status
    // line: the text is then shown as written, with the values after it.
    try {
        if constexpr (sizeof...(Args) == 0) {
            return fmt::sprintf(f);
        } else {
            return fmt::sprintf(f, args...);
        }
    } catch (const fmt::format_error&) {
        std::string text(format);
        ((text += " " + fmt::format("{}", args)), ...);
        return text;
    }
}

template <class... Args>
void OutputError(bool abort, int code, bool mono, std::string_view format, const Args&... args) {
    EmitStatus(abort, code, StatusLine(abort, code, mono, FormatMessage(abort, code, mono, format, args...), nullptr));
}

template <class... Args>
bool CheckError(const Error* err, bool abort, int code, bool mono, std::string_view format, const Args&... args) {
    if (err == nullptr) return false;
    EmitStatus(abort, code, StatusLine(abort, code, mono, FormatMessage(abort, code, mono, format, args...), err));
    return true;
}

template <class... Args>
bool CheckError(const std::optional<Error>& err, bool abort, int code, bool mono, std::string_view format,
                const Args&... args) {
    return CheckError(err ? &*err : nullptr, abort, code, mono, format, args...);
}

// Exit codes used across the program.
enum ExitCode : int { kExitOk = 0, kExitUsage = 1, kExitConfig = 2, kExitRead = 3, kExitRun = 4 };
constexpr int kWarn = -1;

}  // namespace ferri
