// Fuzzes the user and group database readers on arbitrary file texts: ids parse exactly when they
// are 32-bit decimals, the first entry of a name wins, and a found user can be named back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "sys/users.hpp"

namespace {

void Require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "users fuzz: %s\n", what);
    std::abort();
}

// What an id must look like, worked out by comparing digit strings rather than by arithmetic.
bool LooksLikeId(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    const size_t nz = s.find_first_not_of('0');
    if (nz == std::string_view::npos) return true;
    const std::string_view sig = s.substr(nz);
    return sig.size() < 10 || (sig.size() == 10 && sig <= "4294967295");
}

void CheckId(std::string_view s) {
    const auto id = ferri::ParseId(s);
    Require(id.has_value() == LooksLikeId(s), "id accepted or rejected wrongly");
    if (!id) {
        Require(!id.error().message.empty(), "id error without a message");
        return;
    }
    const size_t nz = s.find_first_not_of('0');
    Require(std::to_string(*id) == (nz == std::string_view::npos ? "0" : std::string(s.substr(nz))),
            "id read as another number");
}

// A name that can stand as the first field of an entry line.
bool EntryName(std::string_view s) {
    return !s.empty() && s.find_first_of(":\n\r") == std::string_view::npos && s[0] != '#' && s[0] != '+' &&
           s[0] != '-';
}

using Ids = ferri::Result<std::pair<uint32_t, uint32_t>>;

bool Same(const Ids& a, uint32_t uid, uint32_t gid) { return a.has_value() && a->first == uid && a->second == gid; }

}  // namespace

// The input is "<passwd text>\0<group text>\0<user>\0<group>"; missing parts are empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view parts[4];
    for (int i = 0; i < 3; ++i) {
        const auto nul = in.find('\0');
        parts[i] = in.substr(0, nul);
        in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
    }
    parts[3] = in;
    const std::string passwd(parts[0]), groups(parts[1]), user(parts[2]), group(parts[3]);

    CheckId(user);
    CheckId(group);

    const Ids ids = ferri::UserIdsFrom(passwd, groups, user, group);
    if (!ids) Require(!ids.error().message.empty(), "lookup error without a message");
    const Ids own = ferri::UserIdsFrom(passwd, groups, user, "");
    if (ids && own) Require(ids->first == own->first, "the group changed the user id");
    if (own) {
        // The entry that gave this id exists, so some name goes with it.
        const auto name = ferri::UserNameFrom(passwd, own->first);
        Require(name.has_value(), "found user id has no name");
        Require(!name->empty() && name->find_first_of(":\n") == std::string::npos &&
                    std::string_view("#+-").find((*name)[0]) == std::string_view::npos,
                "a name that no entry line can have");
    }
    if (!EntryName(user)) return 0;

    // An entry in front of the text is the first of its name, whatever follows.
    const std::string head = user + ":x:7:8:gecos:/home/" + user + ":/bin/sh\n";
    Require(Same(ferri::UserIdsFrom(head + passwd, groups, user, ""), 7, 8), "first passwd entry not used");
    Require(Same(ferri::UserIdsFrom("\n#x:x:1:1\n+:::\r\n" + head + passwd, groups, user, ""), 7, 8),
            "blank, comment or compat lines taken for entries");
    const auto back = ferri::UserNameFrom(head + passwd, 7);
    Require(back.has_value() && *back == user, "first entry of an id not named");

    // An entry behind the text is used only when the text has none of that name.
    const Ids tail = ferri::UserIdsFrom(passwd + "\n" + user + ":x:9:10::/:/bin/sh\r\n", groups, user, "");
    if (own) {
        Require(Same(tail, own->first, own->second), "entry behind the text replaced an earlier one");
    } else {
        Require(!tail || Same(tail, 9, 10), "entry behind the text gave other ids");
    }

    if (EntryName(group)) {
        const std::string ghead = group + ":x:11:" + user + "\n";
        Require(Same(ferri::UserIdsFrom(head + passwd, ghead + groups, user, group), 7, 11),
                "first group entry not used");
    }
    return 0;
}
