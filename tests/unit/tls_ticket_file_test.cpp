// Tests for the session-ticket key file: its lines, its permissions, that no message shows a key,
// and the keys it makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tls/shared_tickets.hpp"
#include "tls/ticket_file.hpp"

using namespace ferri;

namespace {

// 80 bytes 0x00..0x4F, and 80 bytes 0xFF.
const std::string kLine1 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk8=";
// 80 bytes are 640 bits. The 106 slashes carry six one-bits each, 636 in all, and the 8 (binary
// 111100) adds the last four, followed by two spare zero bits. With the padding sign that makes
// 108 characters.
const std::string kLine2 = std::string(106, '/') + "8=";

// The key that kLine1 encodes. Because its bytes count upwards, it pins the order of the fields in
// a line: name in bytes 0 to 15, hmac in 16 to 47, aes in 48 to 79. Swapping two fields in the
// parser would go unnoticed with a key of equal bytes such as kLine2.
TicketKey counting() {
    TicketKey k;
    for (int i = 0; i < 16; ++i) k.name[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 32; ++i) k.hmac[i] = static_cast<uint8_t>(16 + i);
    for (int i = 0; i < 32; ++i) k.aes[i] = static_cast<uint8_t>(48 + i);
    return k;
}

TEST(TicketKeys, ReadsEveryKeyInOrder) {
    TicketKey ones;
    ones.name.fill(0xFF), ones.hmac.fill(0xFF), ones.aes.fill(0xFF);
    // The same two keys with different line ends, with and without a final newline, and with
    // blanks and empty lines around them.
    const std::string texts[] = {
        kLine1 + "\n" + kLine2 + "\n",
        kLine1 + "\r\n" + kLine2,
        "\n  " + kLine1 + " \t\n\n" + kLine2 + "\n\n",
    };
    for (const auto& text : texts) {
        auto keys = ParseTicketKeys(text);
        ASSERT_TRUE(keys) << keys.error().message;
        ASSERT_EQ(keys->size(), 2u);
        EXPECT_EQ((*keys)[0], counting());
        EXPECT_EQ((*keys)[1], ones);
        // Encoding does not reproduce the input's layout: all three texts come back in one form,
        // one key per line, each ended by a newline.
        EXPECT_EQ(EncodeTicketKeys(*keys), kLine1 + "\n" + kLine2 + "\n");
    }
}

TEST(TicketKeys, RejectsMalformedLinesWithoutShowingThem) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "no key in the file"},
        {" \n\n", "no key in the file"},
        {kLine1 + "\n" + kLine1.substr(0, 104) + "==\n", "line 2: not the base64 form of an 80-byte key"},  // 79 bytes
        {kLine1 + "AAAA\n", "line 1: not the base64 form of an 80-byte key"},                               // 83 bytes
        {kLine1.substr(0, 107) + "A", "line 1: not the base64 form of an 80-byte key"},   // no padding
        {kLine1.substr(0, 106) + "9=", "line 1: not the base64 form of an 80-byte key"},  // stray low bits
        {"\n\n" + kLine1.substr(0, 50) + "-" + kLine1.substr(51), "line 3: not the base64 form of an 80-byte key"},
        {kLine1.substr(0, 50) + " " + kLine1.substr(51), "line 1: not the base64 form of an 80-byte key"},
        {kLine1 + " " + kLine2, "line 1: not the base64 form of an 80-byte key"},
    };
    for (const auto& c : cases) {
        auto keys = ParseTicketKeys(c.text);
        ASSERT_FALSE(keys) << c.text;
        // The whole message is compared, so text quoted from the line would fail the test.
        EXPECT_EQ(keys.error().message, c.error);
    }
}

TEST(TicketKeys, FileLayoutIsThatOfAPrivateKey) {
    // The daemon's user first, then its group; the expected messages name both.
    const KeyFileReader daemon{1000, 2000};
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* error;  // the start of the message, or nullptr when the layout is accepted
    };
    // The rules the table fixes: the owner is root or the daemon's user, other users have no
    // permission bit at all, and the group never has write. Group read is fine only for the
    // daemon's own group, so root's file with mode 0640 passes with group 2000 and fails with
    // group 0. A foreign group does no harm while it has no bits, as with 0400.
    const Case cases[] = {
        {0600, 0, 0, nullptr},  // root's own, handed over by the launcher
        {0400, 1000, 0, nullptr},
        {0700, 1000, 1000, nullptr},
        {0640, 0, 2000, nullptr},  // root:<daemon's group> 0640, as for keys
        {0440, 1000, 2000, nullptr},
        {0640, 0, 0, "/etc/k: readable by group 0, not the daemon's group 2000 (mode 0640)"},
        {0660, 0, 2000, "/etc/k: writable by its group (mode 0660)"},
        {0620, 0, 0, "/etc/k: writable by its group (mode 0620)"},
        {0602, 0, 2000, "/etc/k: open to other users (mode 0602)"},
        {0604, 0, 2000, "/etc/k: open to other users (mode 0604)"},
        {0644, 1000, 2000, "/etc/k: open to other users (mode 0644)"},
        {0601, 0, 2000, "/etc/k: open to other users (mode 0601)"},
        {0600, 1001, 2000, "/etc/k: owned by user 1001, neither root nor the daemon's user 1000"},
    };
    for (const auto& c : cases) {
        // The mode goes in as stat reports it, with the file type bits, while the messages show
        // only the permission bits.
        auto err = CheckTicketFileMode("/etc/k", S_IFREG | c.mode, c.owner, c.group, daemon);
        if (c.error == nullptr) {
            EXPECT_FALSE(err) << std::oct << c.mode << " " << err->message;
        } else {
            ASSERT_TRUE(err) << std::oct << c.mode;
            // rfind from position 0 tests for a prefix. The message may go on with advice, such as
            // the chmod hint that RefusesAFileOthersCanRead expects.
            EXPECT_EQ(err->message.rfind(c.error, 0), 0u) << err->message;
        }
    }
}

class TicketFile : public testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/ticket-keys-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        // Only the name is needed from here on; the empty file stays until TearDown unlinks it.
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    // Replaces the content of the file SetUp made; without O_CREAT it cannot make a new one. The
    // mode is set by chmod, which the umask does not affect. A failing ASSERT leaves only this
    // helper, and the calling test goes on.
    void write(const std::string& text, mode_t mode) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }
    std::string path_;
};

TEST_F(TicketFile, ReadsAPrivateFile) {
    write("  " + kLine2 + "\r\n" + kLine1 + "\n", 0600);
    auto text = ReadTicketKeyFile(path_);
    ASSERT_TRUE(text) << text.error().message;
    // The reader hands back the keys in their encoded form, not the raw bytes of the file: the
    // indentation and the carriage return are gone, the order is kept.
    EXPECT_EQ(*text, kLine2 + "\n" + kLine1 + "\n");
}

TEST_F(TicketFile, RefusesAFileOthersCanRead) {
    write(kLine1 + "\n", 0644);
    auto text = ReadTicketKeyFile(path_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, path_ + ": open to other users (mode 0644); chmod o= it");
}

TEST_F(TicketFile, NamesTheBadLineButNotItsText) {
    // One character short, the second line has 107 instead of 108 and cannot be decoded. The
    // parser's message is passed on with the path in front.
    write(kLine1 + "\n" + kLine2.substr(1) + "\n", 0600);
    auto text = ReadTicketKeyFile(path_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, path_ + ": line 2: not the base64 form of an 80-byte key");
}

TEST_F(TicketFile, MissingFileAndDirectory) {
    auto missing = ReadTicketKeyFile(path_ + ".none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + path_ + ".none: no such file or directory");
    // Opening a directory for reading succeeds on Linux, so the refusal has to come from a look at
    // the file type.
    auto dir = ReadTicketKeyFile("/tmp");
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().message.find("not a regular file"), std::string::npos) << dir.error().message;
}

}  // namespace

namespace {

TEST(FileTicketKeys, FirstSealsEveryOneOpensOthersRenew) {
    // The line of 0xFF bytes comes first here, so position in the text, and not the key's name or
    // value, decides which key seals.
    auto keys = SharedTicketKeys(kLine2 + "\n" + kLine1 + "\n");
    ASSERT_TRUE(keys) << keys.error().message;
    TicketKey ones;
    ones.name.fill(0xFF), ones.hmac.fill(0xFF), ones.aes.fill(0xFF);

    TicketKey got;
    ASSERT_TRUE((*keys)->current(got));
    EXPECT_EQ(got, ones);

    // Starts as the opposite of what is expected, so the check fails if find leaves it untouched.
    // The next lookup expects true after this one set it to false.
    bool renew = true;
    ASSERT_TRUE((*keys)->find(ones.name.data(), got, renew));
    EXPECT_EQ(got, ones);
    EXPECT_FALSE(renew) << "a ticket of the sealing key needs no new one";

    const TicketKey older = counting();
    ASSERT_TRUE((*keys)->find(older.name.data(), got, renew));
    EXPECT_EQ(got, older);
    EXPECT_TRUE(renew) << "a ticket of a key further down is replaced";

    unsigned char unknown[16] = {};
    // Neither key's name starts with this byte: one begins with 0x00, the other with 0xFF.
    unknown[0] = 0x42;
    EXPECT_FALSE((*keys)->find(unknown, got, renew));
}

TEST(FileTicketKeys, MalformedTextMakesNoKeys) {
    // One bad line rejects the whole text; the valid key before it is not used on its own.
    auto keys = SharedTicketKeys(kLine1 + "\nnot a key\n");
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message, "line 2: not the base64 form of an 80-byte key");
}

}  // namespace
