// Tests of the pass-phrase prompt with standard input taken from pipes, files, /dev/null and a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "sys/hangup.hpp"
#include "sys/password.hpp"

using namespace ferri;

namespace {

// Puts fd in place of a standard descriptor for the life of the object.
class Redirect {
  public:
    Redirect(int target, int fd) : target_(target), saved_(dup(target)) {
        if (fd >= 0) {
            dup2(fd, target);
        } else {
            close(target);
        }
    }
    ~Redirect() {
        dup2(saved_, target_);
        close(saved_);
    }

  private:
    int target_;
    int saved_;
};

std::string drain(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A pipe pre-filled with text and closed for writing.
int inputPipe(const std::string& text) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(p[1]);
    return p[0];
}

TEST(GetPassword, EachCallTakesOneLineFromAPipe) {
    const int in = inputPipe("  two words \t\n\nsecond\nlast without line feed");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    {
        Redirect r(0, in);
        auto a = GetPassword("Enter a.key pass phrase: ", out[1]);
        EXPECT_FALSE(a.error);
        EXPECT_EQ(a.text, "two words");
        auto b = GetPassword("", out[1]);
        EXPECT_FALSE(b.error);
        EXPECT_EQ(b.text, "");
        auto c = GetPassword("again: ", out[1]);
        EXPECT_FALSE(c.error);
        EXPECT_EQ(c.text, "second");
        auto d = GetPassword("x: ", out[1]);
        EXPECT_TRUE(d.error);
        EXPECT_EQ(d.text, "last without line feed");
        auto e = GetPassword("y: ", out[1]);
        EXPECT_TRUE(e.error);
        EXPECT_EQ(e.text, "");
    }
    close(in);
    close(out[1]);
    // Every prompt as given and one line feed per call, on the given descriptor only.
    EXPECT_EQ(drain(out[0]), "Enter a.key pass phrase: \n\nagain: \nx: \ny: \n");
    close(out[0]);
}

TEST(GetPassword, OverlongLineIsDroppedWithAnError) {
    const std::string big(70 * 1024, 'a');
    char path[] = "/tmp/ferri-pass-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const std::string text = big + "\nnext\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    const int devnull = open("/dev/null", O_WRONLY);
    {
        Redirect r(0, fd);
        auto a = GetPassword("p: ", devnull);
        EXPECT_TRUE(a.error);
        EXPECT_EQ(a.text, "");
        auto b = GetPassword("p: ", devnull);
        EXPECT_FALSE(b.error);
        EXPECT_EQ(b.text, "next");
    }
    close(fd);
    close(devnull);
}

TEST(GetPassword, ClosedStandardInputIsAnError) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    {
        Redirect r(0, -1);
        auto a = GetPassword("p: ", out[1]);
        EXPECT_TRUE(a.error);
        EXPECT_EQ(a.text, "");
    }
    close(out[1]);
    EXPECT_EQ(drain(out[0]), "p: \n");
    close(out[0]);
}

// /dev/null is a character device, so it counts as a terminal: stty runs (and complains on standard
// error), then the read meets the end of input.
TEST(GetPassword, DevNullRunsSttyAndEndsAtOnce) {
    const int in = open("/dev/null", O_RDONLY);
    char path[] = "/tmp/ferri-stty-XXXXXX";
    const int errFile = mkstemp(path);
    ASSERT_GE(errFile, 0);
    unlink(path);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    PasswordAnswer a;
    {
        Redirect r0(0, in);
        Redirect r2(2, errFile);
        a = GetPassword("p: ", out[1]);
    }
    EXPECT_TRUE(a.error);
    EXPECT_EQ(a.text, "");
    lseek(errFile, 0, SEEK_SET);
    EXPECT_NE(drain(errFile).find("stty"), std::string::npos);
    close(out[1]);
    EXPECT_EQ(drain(out[0]), "p: \n");
    close(out[0]);
    close(in);
    close(errFile);
}

TEST(GetPassword, TerminalGetsEchoBackAfterTheLine) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    ASSERT_TRUE(t.c_lflag & ECHO);
    const std::string typed = "  hunter2  \n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    PasswordAnswer a;
    {
        Redirect r(0, slave);
        a = GetPassword("Enter k pass phrase: ", out[1]);
    }
    EXPECT_FALSE(a.error) << a.error->message;
    EXPECT_EQ(a.text, "hunter2");
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    close(out[1]);
    EXPECT_EQ(drain(out[0]), "Enter k pass phrase: \n");
    close(out[0]);
    close(slave);
    close(master);
}

// A SIGHUP held since the start (as main holds it) that came before the prompt is no hang-up of
// the terminal: the prompt reads its line, and the signal is still held afterwards, for the reload.
TEST(GetPassword, HangupHeldFromBeforeThePromptStaysHeld) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string typed = "hunter2\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    HoldHangup();
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    PasswordAnswer a;
    {
        Redirect r(0, slave);
        a = GetPassword("p: ", out[1]);
    }
    EXPECT_FALSE(a.error) << a.error->message;
    EXPECT_EQ(a.text, "hunter2");
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_TRUE(sigismember(&pending, SIGHUP));
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_TRUE(sigismember(&mask, SIGHUP));
    // Taken off again, so that letting SIGHUP through ends nothing.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    const timespec now{0, 0};
    EXPECT_EQ(sigtimedwait(&hup, nullptr, &now), SIGHUP);
    ReleaseHangup();
    close(out[1]);
    close(out[0]);
    close(slave);
    close(master);
}

}  // namespace
