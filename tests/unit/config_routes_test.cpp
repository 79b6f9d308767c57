// Tests for routing by server name: the name syntax, the match table and the shared endpoint rules.
#include <gtest/gtest.h>

#include "config/routes.hpp"

using namespace ferri;

namespace {

List<std::string> names(std::initializer_list<std::string> n) { return List<std::string>(n); }

// The addresses and the connect port are fixed, so two tunnels share a listen endpoint exactly
// when their ports are equal. Passing nullopt leaves the tunnel without server names, which is
// different from giving a list.
Tunnel tunnel(int port, std::optional<List<std::string>> serverNames, bool certs = true) {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = port;
    t.Listen.ServerNames = std::move(serverNames);
    if (certs) t.Listen.Certs.push_back(CertKeyPair{"c.crt", "c.key", "", "", ""});
    t.Connect.Addr = "127.0.0.1";
    t.Connect.Port = 9;
    return t;
}

// A wildcard must be the whole first label and have a name after it. Empty labels are refused, and
// so is a trailing dot.
TEST(ServerNames, OnlyHostNamesAndOneLeadingWildcardLabel) {
    for (const char* ok :
         {"a.example", "A-b_c.Example.COM", "localhost", "*.example.com", "*.x", "xn--bcher-kva.test"}) {
        EXPECT_EQ(ServerNameProblem(ok), std::nullopt) << ok;
    }
    for (const char* bad :
         {"", "*", "*.", "a.*.test", "**.test", "*a.test", "a..test", ".a.test", "a.test.", "bad name.test", "a/b"}) {
        EXPECT_NE(ServerNameProblem(bad), std::nullopt) << bad;
    }
    // A label may have at most 63 characters in DNS. The whole name is only 69 long, so the label
    // is what fails.
    EXPECT_NE(ServerNameProblem(std::string(64, 'a') + ".test"), std::nullopt);
}

TEST(RouteTable, ExactBeforeWildcardBeforeDefaultWithoutRegardToCase) {
    RouteTable t;
    // The second argument is the index that match returns for these names.
    t.add(names({"*.w.test", "Other.Test"}), 0);
    t.add(names({"X.w.test"}), 1);
    // This name fits both the wildcard and the exact entry. The exact one wins although it was
    // added later.
    EXPECT_EQ(t.match(true, "x.W.TEST"), 1u);
    EXPECT_EQ(t.match(true, "y.w.test"), 0u);
    EXPECT_EQ(t.match(true, "OTHER.test"), 0u);
    // One label only, and not the bare suffix.
    EXPECT_EQ(t.match(true, "a.b.w.test"), RouteTable::kNone);
    EXPECT_EQ(t.match(true, "w.test"), RouteTable::kNone);
    EXPECT_EQ(t.match(true, ".w.test"), RouteTable::kNone);
    EXPECT_EQ(t.match(false, ""), RouteTable::kNone);
    EXPECT_EQ(t.match(true, std::string(300, 'a')), RouteTable::kNone);
    t.setDefault(2);
    // The same name gave kNone before a default was set, so the default applies only after both
    // kinds of lookup fail.
    EXPECT_EQ(t.match(true, "a.b.w.test"), 2u);
    EXPECT_EQ(t.match(false, ""), 2u);
}

TEST(RoutedEndpoints, OnlyEndpointsWithARoutedTunnelAreShared) {
    Config cfg;
    cfg.Tunnels.push_back(tunnel(1, std::nullopt));
    cfg.Tunnels.push_back(tunnel(2, names({"a.test"})));
    cfg.Tunnels.push_back(tunnel(1, std::nullopt));  // old behaviour: a second plain listener fails
    cfg.Tunnels.push_back(tunnel(2, std::nullopt));
    cfg.Tunnels.push_back(tunnel(3, names({"b.test"})));
    // Port 1 has two tunnels but no server names, so it forms no group. Port 3 forms one with a
    // single tunnel, because that tunnel has names.
    const auto groups = RoutedEndpoints(cfg);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(groups[1], (std::vector<std::size_t>{4}));
    // Tunnel 3 has no names and shares port 2 with a named one. One such tunnel per endpoint is
    // allowed.
    EXPECT_TRUE(RouteProblems(cfg).empty());
}

TEST(RouteProblems, EachConflictNamesBothTunnels) {
    struct Case {
        std::vector<Tunnel> tunnels;
        // The index of the later tunnel of the conflicting pair, which is the one the problem is
        // reported for.
        std::size_t at;
        std::string key;
        std::string text;
    };
    Tunnel proxied = tunnel(5, names({"b.test"}));
    proxied.Listen.AcceptProxy = true;
    Tunnel plain = tunnel(5, std::nullopt, false);
    Tunnel reuse = tunnel(5, names({"b.test"}));
    reuse.Listen.ReusePort = false;  // false as written is the same as absent
    // In the first row tunnel 1 may go without names, so the conflict begins at tunnel 2. In the
    // second, A.TEST clashes with a.test and is reported in lower case.
    const std::vector<Case> cases = {
        {{tunnel(5, names({"a.test"})), tunnel(5, std::nullopt), tunnel(5, std::nullopt)},
         2,
         "server-names",
         "tunnels 1 <127.0.0.1:5 -> 127.0.0.1:9> and 2 <127.0.0.1:5 -> 127.0.0.1:9> share listen endpoint "
         "127.0.0.1:5 and neither has \"server-names\""},
        {{tunnel(5, names({"a.test"})), tunnel(5, names({"b.test", "A.TEST"}))},
         1,
         "server-names",
         "tunnels 0 <127.0.0.1:5 -> 127.0.0.1:9> and 1 <127.0.0.1:5 -> 127.0.0.1:9> both claim server name "
         "\"a.test\" on listen endpoint 127.0.0.1:5"},
        {{tunnel(5, names({"a.test"})), proxied}, 1, "accept-proxy", "differ in \"accept-proxy\""},
        {{tunnel(5, names({"a.test"})), plain}, 1, "certs", "neither terminates TLS"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Config cfg;
        for (const auto& t : cases[i].tunnels) cfg.Tunnels.push_back(t);
        const auto problems = RouteProblems(cfg);
        // Each row must yield exactly one problem, so a conflict reported twice or under a second
        // key also fails.
        ASSERT_EQ(problems.size(), 1u) << i;
        EXPECT_EQ(problems[0].tunnel, cases[i].at) << i;
        EXPECT_EQ(problems[0].key, cases[i].key) << i;
        EXPECT_NE(problems[0].message.find(cases[i].text), std::string::npos) << problems[0].message;
    }
    Config same;
    same.Tunnels.push_back(tunnel(5, names({"a.test"})));
    same.Tunnels.push_back(reuse);
    EXPECT_TRUE(RouteProblems(same).empty());
}

}  // namespace
