// Tests of lexical path handling, the executable lookup and the home and executable directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sys/paths.hpp"

namespace fs = std::filesystem;
using namespace ferri;

namespace {

// Checks cleaning, joining and splitting of paths with tables of plain strings, then tries the
// lookups that depend on the environment against real files and scripts. The later tests share the
// fixture PathsEnv, which makes a temporary directory for each test and afterwards restores HOME,
// PATH, PWD and the working directory, since the tests overwrite these for the whole process. The
// program name is not among the things it restores, so the test that sets it puts the old one back
// itself. Scripts written into the temporary directory stand in for the commands being searched
// for or run.
TEST(Paths, Clean) {
    // A ".." takes away the name before it: "a/b/c/../../d" loses c, then b, and becomes "a/d".
    // With no name left to take away it stays in a relative path ("../../a/../b" gives "../../b")
    // but vanishes at the root. Only a component of exactly two dots counts, so "..a" and "b.."
    // are ordinary names.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//", "/"},
        {"a/b/", "a/b"},
        {"a//b", "a/b"},
        {"./a/./b/.", "a/b"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"../a", "../a"},
        {"../../a/../b", "../../b"},
        {"/..", "/"},
        {"/../a/..", "/"},
        {"/a/b/../../..", "/"},
        {"a/b/c/../../d", "a/d"},
        {"..a/b..", "..a/b.."},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Paths, JoinAndDir) {
    // An empty part adds nothing, not even a slash, and two empty parts give "" rather than the
    // "." that CleanPath makes of an empty text. Otherwise the joined text is cleaned, so "/etc/x"
    // with "../y/inc.json" leaves x and ends in "/etc/y/inc.json".
    const struct {
        std::string dir, name, joined;
    } joins[] = {
        {"", "", ""},
        {"", "ferrimond.json", "ferrimond.json"},
        {"/home/u", "", "/home/u"},
        {"/home/u/", "ferrimond.json", "/home/u/ferrimond.json"},
        {"/", "ferrimond.json", "/ferrimond.json"},
        {"/etc/x", "../y/inc.json", "/etc/y/inc.json"},
        {"/etc/x", "sub/", "/etc/x/sub"},
        {"rel", "./a", "rel/a"},
    };
    for (const auto& c : joins) EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;

    // What follows the last slash is dropped and the rest is cleaned. For "a/b/" nothing follows
    // that slash, so the result is "a/b" and not "a"; "/a/../b/c" is cut to "/a/../b/" and then
    // becomes "/b".
    const struct {
        std::string in, dir;
    } dirs[] = {
        {"", "."},       {"x", "."},         {"/x", "/"},         {"/a/b", "/a"},
        {"a/b/", "a/b"}, {"./bin/x", "bin"}, {"/a/../b/c", "/b"}, {"//x", "/"},
    };
    for (const auto& c : dirs) EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
}

// Runs each test in a fresh temporary directory and puts back the environment and working
// directory that it changes.
class PathsEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"HOME", "PATH", "PWD"}) {
            const char* v = std::getenv(name);
            // An empty optional records that the variable was not set, so that TearDown can unset
            // it again instead of leaving it set to an empty text.
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        }
        oldCwd_ = fs::current_path();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ferri-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Comes before remove_all: a process left standing in a deleted directory would make
        // current_path fail in the next SetUp.
        fs::current_path(oldCwd_);
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(dir_);
    }
    // Writes an executable shell script.
    std::string script(const std::string& rel, const std::string& body) {
        const fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        // The unnamed stream is closed at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    fs::path dir_;
    fs::path oldCwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PathsEnv, AbsoluteAgainstWorkingDirectory) {
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_ / "work");
    ::unsetenv("PWD");
    // The expected text is taken with links resolved, because without PWD the working directory is
    // known only by its real name, which differs from dir_ if /tmp is itself a link.
    const std::string real = fs::canonical(dir_ / "work").string();
    EXPECT_EQ(AbsPath("cfg.json").value(), real + "/cfg.json");
    EXPECT_EQ(AbsPath("./a/../b//c.json").value(), real + "/b/c.json");
    EXPECT_EQ(AbsPath("/x/./y/../z").value(), "/x/z");
    EXPECT_EQ(AbsPath("").value(), real);

    // Reached through a symbolic link, the working directory keeps the name the shell gave it.
    fs::create_directory_symlink(dir_ / "work", dir_ / "link");
    fs::current_path(dir_ / "link");
    ::setenv("PWD", (dir_ / "link").c_str(), 1);
    EXPECT_EQ(AbsPath("cfg.json").value(), (dir_ / "link" / "cfg.json").string());
    // A stale PWD is not believed.
    ::setenv("PWD", "/", 1);
    // The root is an absolute and existing directory, but not the current one, so the answer falls
    // back to the real name under work, not to link.
    EXPECT_EQ(AbsPath("cfg.json").value(), real + "/cfg.json");
}

TEST_F(PathsEnv, LookPathLikeAShell) {
    const std::string tool = script("a/tool", "true");
    script("b/tool", "true");
    std::ofstream(dir_ / "a" / "plain") << "not executable\n";
    // Directories normally carry execute bits too, so a check of permissions alone would take this
    // one for a program.
    fs::create_directories(dir_ / "c" / "dirtool");

    ::setenv("PATH", ((dir_ / "c").string() + ":" + (dir_ / "a").string() + ":" + (dir_ / "b").string()).c_str(), 1);
    EXPECT_EQ(LookPath("tool").value(), tool);  // first match in PATH order
    auto plain = LookPath("plain");
    ASSERT_FALSE(plain.has_value());
    // In a PATH search a file without the execute bit counts as absent, hence the same ENOENT as
    // for a name that exists nowhere.
    EXPECT_EQ(plain.error().sys, ENOENT);
    EXPECT_NE(plain.error().message.find("\"plain\""), std::string::npos) << plain.error().message;
    EXPECT_FALSE(LookPath("dirtool").has_value());
    EXPECT_FALSE(LookPath("").has_value());

    // A name with a slash is a path, whatever PATH holds.
    EXPECT_EQ(LookPath(tool).value(), tool);
    EXPECT_FALSE(LookPath((dir_ / "a" / "plain").string()).has_value());
    EXPECT_FALSE(LookPath((dir_ / "c" / "dirtool").string()).has_value());
    EXPECT_EQ(LookPath((dir_ / "a" / "missing").string()).error().sys, ENOENT);

    // A match through an empty (current directory) entry is refused, but is not "not found".
    fs::current_path(dir_ / "a");
    ::setenv("PATH", (":" + (dir_ / "b").string()).c_str(), 1);
    // The leading colon makes an empty first entry, here the directory a with its own tool. The
    // search must stop there with an error and not go on to the tool in b, which would hide the
    // refusal.
    auto dot = LookPath("tool");
    ASSERT_FALSE(dot.has_value());
    EXPECT_NE(dot.error().sys, ENOENT);
    EXPECT_NE(dot.error().message.find("relative"), std::string::npos) << dot.error().message;
    // A name with a slash comes back as given, not made absolute.
    EXPECT_EQ(LookPath("./tool").value(), "./tool");

    ::setenv("PATH", "", 1);
    // An empty PATH is not replaced by a default list of system directories, so even sh is not
    // found.
    EXPECT_EQ(LookPath("sh").error().sys, ENOENT);
}

TEST_F(PathsEnv, ExecutableDirectory) {
    script("bin/x", "true");
    fs::create_directory_symlink(dir_ / "bin", dir_ / "linked");
    fs::current_path(dir_);
    ::setenv("PWD", dir_.c_str(), 1);
    const std::string saved = ProgramName();

    SetProgramName("./bin/x");
    // The name has a slash, so it is taken from the working directory and made absolute, with the
    // "./" cleaned away.
    EXPECT_EQ(ExecPath().value(), (dir_ / "bin" / "x").string());
    EXPECT_EQ(ExecDir().value(), (dir_ / "bin").string());

    // Found through PATH: the directory of the entry, links left as they are.
    SetProgramName("x");
    ::setenv("PATH", (dir_ / "linked/").c_str(), 1);
    // The slash at the end of the PATH entry is gone, and the answer names linked, not the bin it
    // points to.
    EXPECT_EQ(ExecDir().value(), (dir_ / "linked").string());

    ::setenv("PATH", ".", 1);
    fs::current_path(dir_ / "bin");
    // The program is there, but only through a relative PATH entry, so no directory is given.
    EXPECT_FALSE(ExecDir().has_value());

    SetProgramName("no-such-program-here");
    auto missing = ExecDir();
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("no-such-program-here"), std::string::npos);
    SetProgramName(saved);
}

TEST_F(PathsEnv, HomeDirectory) {
    // Fake getent and sh in a directory of their own: each records that it ran.
    const std::string uid = std::to_string(::getuid());
    // The fake sh appends to this file before its own body runs, so the file shows that the shell
    // was started even in the case where it then exits with 3.
    const std::string ran = (dir_ / "ran").string();
    // A HOME that is not empty wins and nothing is run. Otherwise the sixth colon-separated field
    // of the getent output is the answer: "u:x:1:1:g:/six" gives "/six". The shell is asked only
    // if getent is not found, prints nothing but blanks or has fewer than six fields. A getent
    // that exits with a failure is an error at once, even if it printed a full entry.
    const struct {
        const char* label;
        std::optional<std::string> home;  // HOME, unset when empty optional
        std::optional<std::string> getent, sh;
        std::optional<std::string> want;  // the directory, or none for an error
        std::string errorHas;
        bool shRuns;
    } cases[] = {
        {"HOME set", "/srv/home", std::nullopt, std::nullopt, "/srv/home", "", false},
        {"HOME is the root", "/", "exit 9", "exit 9", "/", "", false},
        {"HOME empty asks getent", "", "echo \"u:x:$2:1:gecos:/home/u:/bin/sh\"", std::nullopt, "/home/u", "", false},
        {"arguments passwd and uid", std::nullopt, "echo \" u:x:1:1:g:/$1/$2:/bin/sh \"", std::nullopt,
         "/passwd/" + uid, "", false},
        {"shell keeps further colons", std::nullopt, "printf 'u:x:1:1:g:/h:/bin/sh:more:x\\r\\n'", std::nullopt, "/h",
         "", false},
        {"six fields exactly", std::nullopt, "printf 'u:x:1:1:g:/six'", std::nullopt, "/six", "", false},
        {"empty home field", std::nullopt, "echo 'u:x:1:1:g::/bin/sh'", "echo /from/sh", "", "", false},
        {"stdin is the null device", std::nullopt, "in=$(cat); echo \"u:x:1:1:g:/h$in:/bin/sh\"", std::nullopt, "/h",
         "", false},
        {"blank getent falls back", std::nullopt, "echo '  '", "echo \" /from/sh \"", "/from/sh", "", true},
        {"short entry falls back", std::nullopt, "echo 'u:x:1'", "echo /from/sh", "/from/sh", "", true},
        {"getent fails", std::nullopt, "echo 'ignored:x:1:1:g:/h:/bin/sh'; exit 2", "echo /from/sh", std::nullopt,
         "exit status 2", false},
        {"no getent", std::nullopt, std::nullopt, "echo \"$1 $2\" >/dev/null; echo /via/sh", "/via/sh", "", true},
        {"no getent, blank sh", std::nullopt, std::nullopt, "printf ' \\t\\n'", std::nullopt,
         "Blank output when reading home directory.", true},
        {"no getent, sh fails", std::nullopt, std::nullopt, "exit 3", std::nullopt, "exit status 3", true},
        {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "\"sh\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path bin = dir_ / "bin";
        // Both are cleared for each case, or a script or record left by an earlier one would pass
        // for this one's.
        fs::remove_all(bin);
        fs::remove(ran);
        fs::create_directories(bin);
        // A command without a body is left out of bin, the only PATH entry, so the lookup cannot
        // find it. The scripts still start, as their first line names /bin/sh in full.
        if (c.getent) script("bin/getent", *c.getent);
        if (c.sh) script("bin/sh", "echo sh >>" + ran + "\n" + *c.sh);
        ::setenv("PATH", bin.c_str(), 1);
        if (c.home) {
            ::setenv("HOME", c.home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }

        auto got = HomeDir();
        // A wanted "" is a present value: an entry whose home field is empty succeeds with an
        // empty directory and does not lead to the shell.
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_NE(got.error().message.find(c.errorHas), std::string::npos) << got.error().message;
        }
        EXPECT_EQ(fs::exists(ran), c.shRuns);
    }
}

}  // namespace
