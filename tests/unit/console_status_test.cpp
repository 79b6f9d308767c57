// Tests of the status lines: exact bytes in mono and colour, the continuation, aborts and exit codes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console/status.hpp"

namespace ferri {
namespace {

// Runs the status functions in forked children, because an abort ends the process and would take
// the test runner with it. Each case is a call whose standard output, standard error and exit
// status are captured through pipes and compared byte for byte. A call that comes back ends its
// child with one of two marker codes, which tells a normal return, and its result, from an abort.
// The last test calls the format rewriting directly, without a child.
constexpr int kReturnedTrue = 98;
// Both markers lie outside the codes 0 to 4 that the aborts below end with, so the status alone
// tells the two apart.
constexpr int kReturnedFalse = 97;

struct Outcome {
    std::string out, err;
    int status = -1;
};

// Reads until end of file, which a pipe reports only when no process holds its write end open. The
// parent must therefore close its own copies first, or this would block forever. A read error also
// ends the loop.
std::string Drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// Runs call in a child process with its standard output and error captured (into one pipe when
// merged, to see their order). A call that returns ends the child with kReturnedTrue/False.
Outcome InChild(const std::function<bool()>& call, bool merged = false) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) ADD_FAILURE() << "pipe";
    // The child gets a copy of the parent's memory, so the call and its captures can be used there
    // without passing anything over.
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips exit handlers and does not flush stdio buffers.
    // Buffered output inherited from the test runner is thus not written twice.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(merged ? out[1] : err[1], 2);
        ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
        ::_exit(call() ? kReturnedTrue : kReturnedFalse);
    }
    ::close(out[1]), ::close(err[1]);
    // Both pipes are small here, so reading one after the other cannot stall the child.
    Outcome o;
    o.out = Drain(out[0]);
    // When merged, nobody holds the write end of this pipe any longer, so the read ends at once
    // and err stays empty.
    o.err = Drain(err[0]);
    ::close(out[0]), ::close(err[0]);
    // Waiting comes after the reading, since a child blocked on a full pipe would never exit.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // Exit codes are never negative, so a death by signal cannot be mistaken for one: signal 6
    // gives -1006.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1000 - WTERMSIG(wstatus);
    return o;
}

// The expected error text stands before the standard output, because status lines go to standard
// error. Standard output gets at most a single line feed, written on an abort.
struct Case {
    const char* name;
    std::function<bool()> call;
    std::string err;
    std::string out;
    int status;
};

// Full of per cent signs, so using the error text as a format instead of a value would change the
// output.
const Error kPercentError{"open /x%s%d 100%: no such file or directory"};

TEST(StatusLines, ExactBytesAndExits) {
    const std::vector<Case> cases = {
        {"mono success",
         [] {
             OutputError(false, 0, true, "Start successfully.");
             return true;
         },
         "SUCCESS: Start successfully.\n", "", kReturnedTrue},
        {"colour success, text colour only",
         [] {
             OutputError(false, 0, false, "Start successfully.");
             return true;
         },
         "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n", "", kReturnedTrue},
        {"colour warning with text and number values",
         [] {
             // After each coloured value the message's own colour, here 208, is set again, so the
             // text between values keeps it. Text values get 32 and numbers 36.
             OutputError(false, kWarn, false, "Tunnel %s port %d.", std::string("<a:1 -> b:2>"), 7);
             return true;
         },
         "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mTunnel \x1b[38;5;32m<a:1 -> b:2>\x1b[38;5;208m port "
         "\x1b[38;5;36m7\x1b[38;5;208m.\x1b[0m\n",
         "", kReturnedTrue},
        {"colour %v and a conversion with a width keeps the text colour",
         [] {
             // A conversion with a width is still formatted, here to "   42", but gets no colour
             // of its own.
             OutputError(false, kWarn, false, "v=%v n=%5d.", "x", 42);
             return true;
         },
         "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mv=\x1b[38;5;2mx\x1b[38;5;208m n=   42.\x1b[0m\n", "", kReturnedTrue},
        {"mono value holding per cent signs is not read as a format",
         [] {
             OutputError(false, kWarn, true, "Failed %s.", "100%s%d");
             return true;
         },
         "WARNING: Failed 100%s%d.\n", "", kReturnedTrue},
        {"mono abort",
         [] {
             OutputError(true, kExitRead, true, "Failed to read configuration file: %s.", "/c.json");
             return true;
         },
         "ABORTED: Failed to read configuration file: /c.json.\n", "\n", 3},
        {"colour abort",
         [] {
             OutputError(true, kExitRun, false, "No tunnels were activated.");
             return true;
         },
         "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mNo tunnels were activated.\x1b[0m\n", "\n", 4},
        {"code 0 with abort is a success that ends the process with 0",
         [] {
             // The word and the exit code follow the code, while abort alone decides whether the
             // process ends. The expected 0 instead of 98 proves that the return below is not
             // reached.
             OutputError(true, 0, true, "Done.");
             return true;
         },
         "SUCCESS: Done.\n", "\n", 0},
        {"no error: nothing written, no abort",
         [] { return CheckError(std::optional<Error>{}, true, kExitConfig, false, "Cannot %s.", "x"); }, "", "",
         kReturnedFalse},
        {"null error pointer",
         [] { return CheckError(static_cast<const Error*>(nullptr), true, kExitConfig, true, "x."); }, "", "",
         kReturnedFalse},
        {"mono warning with continuation, per cent in the error text",
         [] {
             // With an error present, CheckError writes the message and returns true. The
             // continuation is indented by nine blanks, the length of "WARNING: ", so it lines up
             // with the message text; the other two words are equally long.
             return CheckError(kPercentError, false, kWarn, true, "Failed to delete temporary configuration file %s.",
                               std::string("/tmp/a%d"));
         },
         "WARNING: Failed to delete temporary configuration file /tmp/a%d.\n"
         "         Error: open /x%s%d 100%: no such file or directory.\n",
         "", kReturnedTrue},
        {"colour abort with continuation",
         [] {
             return CheckError(kPercentError, true, kExitConfig, false, "Tunnel %s listen settings is invalid.",
                               "<a:1 -> b:2>");
         },
         "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mTunnel \x1b[38;5;32m<a:1 -> b:2>\x1b[38;5;9m listen settings is "
         "invalid.\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196mopen /x%s%d 100%: no such file or "
         "directory\x1b[38;5;196m.\x1b[0m\n",
         "\n", 2},
        {"colour success with continuation", [] { return CheckError(Error{"e"}, false, 0, false, "Ok."); },
         "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mOk.\x1b[0m\n         \x1b[38;5;1;1mError: "
         "\x1b[0m\x1b[38;5;196me\x1b[38;5;196m.\x1b[0m\n",
         "", kReturnedTrue},
        {"a format that does not fit its values is shown, not fatal",
         [] {
             // The mismatched format is printed unchanged, followed by a blank and the value.
             OutputError(false, kWarn, true, "Count %d.", "abc");
             return true;
         },
         "WARNING: Count %d. abc\n", "", kReturnedTrue},
        {"abort from another thread ends the whole process",
         [] {
             // Had the abort ended just this thread, join would return and the child would finish
             // with 98 after the sleep. Status 4 shows that the whole process ended.
             std::thread t([] { OutputError(true, kExitRun, true, "Failed to start daemon process."); });
             t.join();
             ::sleep(5);
             return true;
         },
         "ABORTED: Failed to start daemon process.\n", "\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh child for each case, so an abort or a crash in one leaves the others running.
        const Outcome o = InChild(c.call);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.status, c.status);
    }
}

TEST(StatusLines, AbortWritesTheLineBeforeTheLineFeedOnStandardOutput) {
    // With both streams in one pipe, the bytes arrive in the order they were written, which
    // separate pipes cannot show.
    const Outcome o = InChild(
        [] {
            OutputError(true, kExitUsage, true,
                        "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
            return true;
        },
        true);
    EXPECT_EQ(o.out,
              "ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.\n\n");
    EXPECT_EQ(o.status, 1);
}

TEST(ColourFormat, RewritesOnlyTheThreePlainConversions) {
    // The second argument is the message's colour, restored after each coloured conversion. Flags,
    // widths and other letters leave a conversion as it was.
    EXPECT_EQ(ColourFormat("%s|%d|%v|%5s|%-d|%q", "38;5;9"),
              "\x1b[38;5;32m%s\x1b[38;5;9m|\x1b[38;5;36m%d\x1b[38;5;9m|\x1b[38;5;2m%v\x1b[38;5;9m|%5s|%-d|%q");
}

}  // namespace
}  // namespace ferri
