// Tests of the hand-over file: private exclusive creation and the guarded removal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "sys/handover.hpp"

namespace fs = std::filesystem;

namespace ferri {
namespace {

// Exercises the creation and removal of temporary files on the real file system. The fixture gives
// each test its own scratch directory, and the tests point TMPDIR into it before calling functions
// that read that variable. CreateTempIn takes the source of random numbers as an argument, so
// tests can dictate which names are tried. Failures that need changed process limits or another
// user run in a child process, whose exit code tells which check failed.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the content if the file exists. The parent directory must be there already; the stream
// is closed at the end of the statement, so the text is on file when the function returns.
void touch(const std::string& path, const std::string& text = "keep") { std::ofstream(path) << text; }

// A scratch directory and a TMPDIR that is put back afterwards.
class HandoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ferri-handover-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The value is copied into a string, because the pointer from getenv may no longer be
        // valid once a test calls setenv.
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) oldTmp_ = old;
    }
    // Restores the variable first, as it belongs to the whole process and later tests would
    // otherwise see a directory that is gone.
    void TearDown() override {
        if (oldTmp_) {
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // With an error code, remove_all does not throw, so a failed clean-up does not turn a
        // passed test into a failed one.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Creates missing parents too and accepts a directory that exists, so nested names such as
    // tmp/full work.
    std::string dir(const std::string& name) {
        const std::string d = root_ + "/" + name;
        fs::create_directories(d);
        return d;
    }

    std::string root_;
    // Empty when TMPDIR was not set at all, which is different from being set to an empty text;
    // the two are restored differently.
    std::optional<std::string> oldTmp_;
};

// An empty string does not count, so a file name that consists of the prefix alone fails the
// check.
bool digitsOnly(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

TEST_F(HandoverTest, CreatesAPrivateFileInTmpdir) {
    const std::string tmp = dir("t");
    struct Case {
        std::string tmpdir;
        std::string wantDir;  // what the path starts with, before the prefix
    };
    const Case cases[] = {
        {tmp, tmp + "/"}, {tmp + "/", tmp + "/"},  // one slash, not two
    };
    // The s suffix keeps the zero byte and the text after it; as a plain literal the data would
    // end at the zero and a writer that stops there would go unnoticed.
    const std::string data = "{\n \"Tunnels\": null\n}\0tail"s;
    for (const auto& c : cases) {
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        TempFile f = CreateTempByData(data, 0600, ::getuid(), ::getgid(), "ferrimond-");
        ASSERT_FALSE(f.error) << f.error->message;
        ASSERT_TRUE(f.path.starts_with(c.wantDir + "ferrimond-")) << f.path;
        // The prefix ferrimond- is 10 characters long, so the rest is the drawn number.
        EXPECT_TRUE(digitsOnly(f.path.substr(c.wantDir.size() + 10))) << f.path;
        EXPECT_EQ(readFile(f.path), data);
        struct stat st {};
        // lstat does not follow links, so the check below proves that the path itself is a regular
        // file.
        ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask drops the file type but keeps the set-id and sticky bits, so those must be
        // clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_gid, ::getgid());
        ::unlink(f.path.c_str());
    }
}

TEST_F(HandoverTest, NoTmpdirMeansSlashTmp) {
    // The cast gives both list entries the same type; a bare nullptr next to a literal would not
    // compile. The null entry unsets the variable and the other sets it to an empty text, and both
    // must lead to /tmp.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        value ? ::setenv("TMPDIR", value, 1) : ::unsetenv("TMPDIR");
        EXPECT_EQ(TempDir(), "/tmp");
        TempFile f = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "ferrimond-");
        ASSERT_FALSE(f.error) << f.error->message;
        EXPECT_TRUE(f.path.starts_with("/tmp/ferrimond-")) << f.path;
        // Deletion looks up the temporary directory as well, so it must apply the same fallback as
        // creation or it would leave this file in place.
        EXPECT_EQ(DeleteTempFiles(f.path), std::nullopt);
        EXPECT_FALSE(fs::exists(f.path));
    }
}

TEST_F(HandoverTest, OwnerAndModeAreApplied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to give files away";
    ::setenv("TMPDIR", dir("own").c_str(), 1);
    // With the mask at 0 the mode found below comes from the function alone. The mask belongs to
    // the whole process, so it is put back right after the call.
    const mode_t oldMask = ::umask(0);
    // User and group differ, so exchanging the two would be noticed.
    TempFile f = CreateTempByData("secret", 0640, 65534, 65533, "p-");
    ::umask(oldMask);
    ASSERT_FALSE(f.error) << f.error->message;
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Names are drawn until one is free; an existing file or link is never opened.
TEST_F(HandoverTest, NeverReusesAnExistingNameOrLink) {
    const std::string d = dir("excl");
    // The directory exists but the target does not, so following the dangling link on creation
    // would succeed and leave a file there.
    const std::string outside = dir("outside") + "/target";
    touch(d + "/p-1", "old file");
    fs::create_symlink(outside, d + "/p-2");     // dangling link
    fs::create_symlink(d + "/p-1", d + "/p-3");  // link to a file
    // The draws hit a file, a dangling link, a link to a file, the first file again, and then a
    // free name. A sixth draw would make at() throw.
    std::vector<uint32_t> seq{1, 2, 3, 1, 4};
    size_t next = 0;
    TempFile f = CreateTempIn(d, "new", 0600, ::getuid(), ::getgid(), "p-",
                              [&]() -> Result<uint32_t> { return seq.at(next++); });
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.path, d + "/p-4");
    // Each of the five numbers was drawn once: four refused names and the one that was free.
    EXPECT_EQ(next, 5u);
    EXPECT_EQ(readFile(f.path), "new");
    EXPECT_EQ(readFile(d + "/p-1"), "old file");
    // exists follows links, so this would be true if the new data had gone through p-2.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(d + "/p-2"));
}

// The source returns the same taken number each time, so the attempts must be limited or this test
// would never end.
TEST_F(HandoverTest, GivesUpOnADirectoryWithoutFreeNames) {
    const std::string d = dir("full");
    touch(d + "/p-7");
    int calls = 0;
    TempFile f = CreateTempIn(d, "x", 0600, ::getuid(), ::getgid(), "p-", [&]() -> Result<uint32_t> {
        ++calls;
        return 7u;
    });
    ASSERT_TRUE(f.error);
    // No file was created, so there is no path to remove; the error is the one from the last
    // refused name.
    EXPECT_TRUE(f.path.empty());
    EXPECT_EQ(f.error->sys, EEXIST);
    EXPECT_GT(calls, 1);
}

// A missing directory is reported with the full path that was tried. A separator in the prefix is
// refused, as it could place the file outside the given directory.
TEST_F(HandoverTest, CreationErrors) {
    struct Case {
        std::string dir;
        std::string prefix;
        std::string error;
    };
    const Case cases[] = {
        {root_ + "/missing", "p-", "open " + root_ + "/missing/p-5: no such file or directory"},
        {root_, "a/b", "path separator"},
    };
    for (const auto& c : cases) {
        TempFile f =
            CreateTempIn(c.dir, "x", 0600, ::getuid(), ::getgid(), c.prefix, [] { return Result<uint32_t>(5u); });
        ASSERT_TRUE(f.error) << c.dir;
        EXPECT_TRUE(f.path.empty());
        EXPECT_NE(f.error->message.find(c.error), std::string::npos) << f.error->message;
    }
}

// A write that fails after creation: the path comes back for removal, and the file, never given its
// final mode, shows the mode it was created with.
int writeFailureChild(const std::string& d) {
    // Writing past the size limit raises this signal, which ends the process by default. Ignored,
    // it lets the write fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit of 4 bytes is far below the 24 bytes of data, so creating the file works and
    // writing it cannot finish.
    const struct rlimit lim { 4, 4 };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 9;
    ::umask(0);
    TempFile f = CreateTempIn(d, "far more than four bytes", 0644, ::getuid(), ::getgid(), "p-",
                              [] { return Result<uint32_t>(9u); });
    // Unlike a failed creation, this error comes with a path, because a file now exists that the
    // caller has to remove. The codes from 9 to 13 each name one check.
    if (!f.error || f.path != d + "/p-9") return 10;
    if (f.error->message.find("write " + d + "/p-9: ") != 0) return 11;
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) return 12;
    // 0644 was requested and the mask is 0, so 0600 can only be the mode the file was created
    // with.
    return (st.st_mode & 07777) == 0600 ? 0 : 13;
}

TEST_F(HandoverTest, WriteFailureReturnsThePathOfAPrivateFile) {
    const std::string d = dir("fsize");
    // EXPECT_EXIT runs this in a child process, so the size limit, the ignored signal and the mask
    // do not reach other tests. _exit ends the child without running the clean-up of the parent's
    // objects.
    EXPECT_EXIT(::_exit(writeFailureChild(d)), ::testing::ExitedWithCode(0), "");
}

int chownFailureChild(const std::string& d) {
    // The group has to change first: after setuid the process has no right left to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    // Asks for user and group 0, which an ordinary user cannot give a file to.
    TempFile f = CreateTempIn(d, "x", 0600, 0, 0, "p-", [] { return Result<uint32_t>(3u); });
    if (!f.error || f.path != d + "/p-3") return 11;
    if (f.error->message != "chown " + d + "/p-3: operation not permitted") return 12;
    return 0;
}

// Only the superuser may give files away: anyone else gets the error, with the path to remove.
TEST_F(HandoverTest, ChownFailureReturnsThePath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to become another user";
    // mkdtemp makes the scratch directory accessible to its owner only, so both directories are
    // opened up below. Otherwise the child would already fail to create the file and never reach
    // the change of owner.
    const std::string d = dir("chown");
    ::chmod(root_.c_str(), 0755);
    ::chmod(d.c_str(), 01777);
    EXPECT_EXIT(::_exit(chownFailureChild(d)), ::testing::ExitedWithCode(0), "");
}

// Paths are judged after resolving dots and doubled slashes, so neither a climb out through .. nor
// a sibling like /tmpx passes as inside /tmp. The directory itself is not inside, which keeps it
// from being deleted. A relative path is never inside an absolute directory, nor the other way
// round.
TEST(InsideDir, ComparesCleanedPaths) {
    struct Case {
        const char* path;
        const char* dir;
        bool inside;
    };
    const Case cases[] = {
        {"/tmp/ferrimond-1", "/tmp", true},
        {"/tmp/ferrimond-1", "/tmp/", true},
        {"/tmp/ferrimond-1", "/tmp//", true},
        {"/tmp//ferrimond-1", "/tmp", true},
        {"/tmp/sub/x", "/tmp", true},
        {"/tmp/./x", "/tmp", true},
        {"/tmp", "/tmp", false},
        {"/tmp/", "/tmp", false},
        {"/tmp/.", "/tmp", false},
        {"/tmpx/y", "/tmp", false},
        {"/tmp/../home/u/x.json", "/tmp", false},
        {"/tmp/sub/../../etc/passwd", "/tmp", false},
        {"/tmp/sub/../x", "/tmp", true},
        {"/home/u/x.json", "/tmp", false},
        {"tmp/x", "/tmp", false},
        {"/anything/at/all", "/", true},
        {"/", "/", false},
        {"relative", "/", false},
        {"/var/tmp/x", "/var/tmp/", true},
        {"t/x", "t", true},
        {"./t/x", "t/", true},
        {"t/../x", "t", false},
        {"x", ".", true},
        {"./x", ".", true},
        {"../x", ".", false},
        {"/x", ".", false},
        {".", ".", false},
    };
    for (const auto& c : cases) EXPECT_EQ(InsideDir(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

// A path outside the temporary directory is left alone without an error, while a missing file
// inside it is reported. With TMPDIR set to / the same outside file counts as inside and goes.
TEST_F(HandoverTest, DeletesOnlyInsideTheTemporaryDirectory) {
    const std::string tmp = dir("tmp");
    const std::string out = dir("out");
    struct Case {
        std::string tmpdir;
        std::string create;  // file to create ("" none; ending in "/" a directory)
        std::string path;    // handed to DeleteTempFiles
        bool removed;
        std::string error;  // part of the error, "" none
    };
    const Case cases[] = {
        {tmp, tmp + "/f", tmp + "/f", true, ""},
        {tmp + "/", tmp + "/f", tmp + "/f", true, ""},
        {tmp, tmp + "/d/", tmp + "/d", true, ""},
        {tmp, out + "/f", out + "/f", false, ""},
        {tmp, out + "/f", tmp + "/../out/f", false, ""},
        {tmp, tmp + "x/f", tmp + "x/f", false, ""},
        {"/", out + "/f", out + "/f", true, ""},
        {tmp, "", tmp + "/missing", false, "remove " + tmp + "/missing: no such file or directory"},
    };
    for (const auto& c : cases) {
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        std::string target = c.create;
        if (!target.empty() && target.back() == '/') {
            target.pop_back();
            fs::create_directories(target);
        } else if (!target.empty()) {
            // One row uses a directory next to tmp whose name merely starts the same; it does not
            // exist yet and is created here.
            fs::create_directories(fs::path(target).parent_path());
            touch(target);
        }
        auto err = DeleteTempFiles(c.path);
        if (c.error.empty()) {
            // The message is only evaluated when the comparison fails, and then there is an error
            // to read.
            EXPECT_EQ(err, std::nullopt) << c.path << ": " << err->message;
        } else {
            ASSERT_TRUE(err) << c.path;
            EXPECT_NE(err->message.find(c.error), std::string::npos) << err->message;
        }
        if (!target.empty()) {
            // The file itself is checked too, since a missing error would not show whether
            // anything was removed.
            EXPECT_EQ(fs::exists(target), !c.removed) << c.path << " with TMPDIR " << c.tmpdir;
        }
    }
}

// Removal is not recursive: a directory with content gives an error and keeps its files, while the
// empty one in the table above is removed.
TEST_F(HandoverTest, LeavesANonEmptyDirectory) {
    const std::string tmp = dir("tmp");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    touch(dir("tmp/full") + "/x");
    auto err = DeleteTempFiles(tmp + "/full");
    ASSERT_TRUE(err);
    EXPECT_TRUE(fs::exists(tmp + "/full/x"));
}

}  // namespace
}  // namespace ferri
