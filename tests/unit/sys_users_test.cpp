// Tests of the user and group lookups on database texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "sys/users.hpp"

namespace ferri {
namespace {

// Checks the translation between user or group names and numeric ids, from the parsing of a single
// number up to lookups on the running system. The lookups that take their database as text use the
// constants kPasswd and kGroup, whose broken, commented and repeated lines make the results
// independent of the machine. The remaining tests read the system's own database. The last one
// gives up root for good, so it runs each case in a child process.
TEST(ParseId, AcceptsOnlyUnsigned32BitDecimals) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // The largest id is 4294967295. The next number must be refused and not wrap round to 0, which
    // is root's id. The whole text has to be digits, so signs, blanks and prefixes fail, while
    // leading zeros are allowed.
    const Case cases[] = {
        {"0", true, 0},           {"65534", true, 65534},
        {"007", true, 7},         {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"99999999999999999999999", false, 0},
        {"", false, 0},           {"-1", false, 0},
        {"+1", false, 0},         {" 1", false, 0},
        {"1 ", false, 0},         {"0x10", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        auto r = ParseId(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << '"' << c.text << '"';
        // The check above does not end the test when it fails, so r is tested again before it is
        // read.
        if (c.ok && r) {
            EXPECT_EQ(*r, c.value) << c.text;
        }
    }
}

// The order matters: the first twice entry, with 20, must stay ahead of the one with 21. The last
// entry stands behind all the broken lines, so it is found only if these are passed over and do
// not end the search.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# alice:x:5:5:commented out:/:/bin/sh\n"
    "\n"
    "+nis:x:77:77::/:\n"
    "short:x:9\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "baduid:x:-3:10::/:/bin/sh\n"
    "bigid:x:4294967296:10::/:/bin/sh\n"
    "badgid:x:12:abc::/:/bin/sh\n"
    "dos:x:13:14::/:/bin/sh\r\n"
    "twice:x:20:20::/:/bin/sh\n"
    "twice:x:21:21::/:/bin/sh\n"
    "last:x:30:31::/:/bin/sh";

// The broken entry has an empty id field. Asking for that group must give an invalid id, not an
// unknown group, and "1x" must not be read as 1.
constexpr const char* kGroup =
    "root:x:0:\n"
    "#staff:x:50:\n"
    "nogroup:x:65534:\n"
    "wheel:x:10:root,daemon\n"
    "broken:x:\n"
    "badgroup:x:1x:\n";

TEST(UserIdsFrom, ResolvesUsersAndGroups) {
    struct Case {
        const char* user;
        const char* group;
        bool ok;
        uint32_t uid, gid;
        const char* error;  // part of the error text
    };
    // Names must match in full, so neither "nobo" nor "nobodyx" finds nobody. An entry with too
    // few fields counts as unknown, while a full entry with a bad number is reported as invalid
    // with the text found. Members of a group are not consulted: badgid is not listed in wheel,
    // yet gets 10 from it.
    const Case cases[] = {
        {"root", "", true, 0, 0, ""},
        {"nobody", "", true, 65534, 65534, ""},
        {"nobody", "nogroup", true, 65534, 65534, ""},
        {"daemon", "wheel", true, 1, 10, ""},  // a named group wins over the primary one
        {"dos", "", true, 13, 14, ""},
        {"twice", "", true, 20, 20, ""},  // the first entry counts
        {"last", "", true, 30, 31, ""},   // no final line feed
        {"nobodyx", "", false, 0, 0, "user: unknown user nobodyx"},
        {"alice", "", false, 0, 0, "unknown user alice"},  // only in a comment
        {"+nis", "", false, 0, 0, "unknown user +nis"},
        {"short", "", false, 0, 0, "unknown user short"},
        {"nobo", "", false, 0, 0, "unknown user nobo"},
        {"", "", false, 0, 0, "user"},
        {"nobody", "x", false, 0, 0, "group: unknown group x"},
        {"nobody", "staff", false, 0, 0, "unknown group staff"},
        {"nobody", "broken", false, 0, 0, "invalid group id \"\""},
        {"nobody", "badgroup", false, 0, 0, "invalid group id \"1x\""},
        {"baduid", "", false, 0, 0, "invalid user id \"-3\""},
        {"bigid", "", false, 0, 0, "invalid user id \"4294967296\""},
        {"badgid", "", false, 0, 0, "invalid group id \"abc\""},
        {"badgid", "wheel", true, 12, 10, ""},  // the broken primary group is not needed then
    };
    for (const auto& c : cases) {
        auto r = UserIdsFrom(kPasswd, kGroup, c.user, c.group);
        // Ends the test on a mismatch, because the lines below read either the value or the error
        // and only one of them exists.
        ASSERT_EQ(r.has_value(), c.ok) << c.user << "/" << c.group << ": " << (r ? "" : r.error().message);
        if (c.ok) {
            EXPECT_EQ(r->first, c.uid) << c.user;
            EXPECT_EQ(r->second, c.gid) << c.user;
        } else {
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
}

TEST(UserNameFrom, FindsTheFirstEntryWithTheId) {
    EXPECT_EQ(UserNameFrom(kPasswd, 0), "root");
    EXPECT_EQ(UserNameFrom(kPasswd, 65534), "nobody");
    EXPECT_EQ(UserNameFrom(kPasswd, 20), "twice");
    EXPECT_EQ(UserNameFrom(kPasswd, 13), "dos");
    EXPECT_EQ(UserNameFrom(kPasswd, 5), std::nullopt);   // commented out
    EXPECT_EQ(UserNameFrom(kPasswd, 77), std::nullopt);  // NIS compat line
    // An id without an entry gives an empty optional, not an error with a message as the lookup by
    // name does.
    EXPECT_EQ(UserNameFrom(kPasswd, 4242), std::nullopt);
    EXPECT_EQ(UserNameFrom("", 0), std::nullopt);
}

// The real database: root is there on every system this runs on.
TEST(GetUserIds, ReadsTheSystemDatabase) {
    auto root = GetUserIds("root", "");
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(root->first, 0u);
    EXPECT_EQ(root->second, 0u);
    auto none = GetUserIds("no-such-user-ferrimond", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "user: unknown user no-such-user-ferrimond");
    // The user is found here, so the failure comes from the group alone: an unknown group is not
    // replaced by the user's primary one.
    auto nogroup = GetUserIds("root", "no-such-group-ferrimond");
    ASSERT_FALSE(nogroup);
    EXPECT_EQ(nogroup.error().message, "group: unknown group no-such-group-ferrimond");
}

TEST(CurrentUserName, NamesTheRealUser) {
    auto name = CurrentUserName();
    ASSERT_TRUE(name) << name.error().message;
    // Looking the name up again must lead back to the real user id, so the test need not know who
    // runs it.
    auto ids = GetUserIds(*name, "");
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(ids->first, ::getuid());
}

// A real user id with no passwd entry: $USER stands in, provided $HOME is set as well.
TEST(CurrentUserName, FallsBackToUserWithoutAnEntry) {
    // Without root the setuid below would be refused and every case would end with code 10.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to an unlisted user id";
    struct Case {
        const char* user;
        const char* home;
        const char* want;  // nullptr: an error
    };
    // Both variables are needed, and an empty one counts as missing.
    const Case cases[] = {
        {"ghost", "/home/ghost", "ghost"}, {"ghost", nullptr, nullptr},       {"ghost", "", nullptr},
        {"", "/home/ghost", nullptr},      {nullptr, "/home/ghost", nullptr},
    };
    for (const auto& c : cases) {
        // The block runs in a child, so the parent keeps its root id and its environment for the
        // next case. The exit code tells what went wrong: 10 if the id could not be switched, 11
        // if a name came where an error was due, 12 if the name was wrong or missing.
        EXPECT_EXIT(
            {
                if (::setuid(3999999) != 0) ::_exit(10);
                c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
                c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
                auto name = CurrentUserName();
                if (c.want == nullptr) ::_exit(name ? 11 : 0);
                ::_exit(name && *name == c.want ? 0 : 12);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.user ? c.user : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
}  // namespace ferri
