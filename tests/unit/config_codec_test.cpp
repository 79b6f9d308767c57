// Decoding and encoding of the configuration's JSON form, and the tunnel label.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/endpoint.hpp"
#include "config/json_codec.hpp"
#include "config/model.hpp"
#include "config/preprocess.hpp"

namespace ferri {
namespace {

Config Decoded(std::string_view text, bool display = false) {
    Config cfg;
    auto r = DecodeConfig(text, cfg, display);
    EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
    return cfg;
}

std::string DecodeError(std::string_view text, Config cfg = {}) {
    auto r = DecodeConfig(text, cfg);
    if (r.has_value()) return "<no error>";
    return r.error().message;
}

// A config with one tunnel whose listen side names one cert pair and one CA: the fixture for most
// decoding checks below.
Config OneTunnel() {
    Config c;
    c.User = "nobody";
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 8443;
    t.Listen.Certs.push_back({"a.crt", "a.key", "", "", "pw"});
    t.Listen.CACerts.push_back("ca.pem");
    t.Connect.Addr = "10.0.0.1";
    t.Connect.Port = 80;
    c.Tunnels.push_back(t);
    return c;
}

TEST(DecodeConfig, KeysIgnoreLetterCase) {
    Config c = Decoded(R"({"USER": "u", "Group": "g", "TUNNELS": [{"Listen": {"PORT": 1, "Client-Auth": "any",
        "CERTS": [{"Cert": "c", "KEY": "k", "PassPhrase": "p"}]}, "cOnNeCt": {"TLS": true, "Server-Name": "s",
        "TimeOut": 5, "CA": ["x"]}}]})");
    EXPECT_EQ(c.User, "u");
    EXPECT_EQ(c.Group, "g");
    ASSERT_EQ(c.Tunnels.size(), 1u);
    const Tunnel& t = c.Tunnels[0];
    EXPECT_EQ(t.Listen.Port, 1);
    EXPECT_EQ(t.Listen.ClientAuth, "any");
    EXPECT_EQ(t.Listen.Certs, (List<CertKeyPair>{{"c", "k", "", "", "p"}}));
    EXPECT_TRUE(t.Connect.ConnectTLS);
    EXPECT_EQ(t.Connect.ServerName, "s");
    EXPECT_EQ(t.Connect.Timeout, 5);
    EXPECT_EQ(t.Connect.CACerts, List<std::string>{"x"});
}

TEST(DecodeConfig, RepeatedKeysAreDecodedInTurn) {
    struct Case {
        const char* text;
        Config want;
    };
    auto with = [](auto edit) {
        Config c;
        edit(c);
        return c;
    };
    const std::vector<Case> cases = {
        {R"({"user": "a", "user": "b"})", with([](Config& c) { c.User = "b"; })},
        {R"({"user": "a", "USER": "b", "User": "c"})", with([](Config& c) { c.User = "c"; })},
        // null between two texts leaves the earlier one.
        {R"({"user": "a", "User": null})", with([](Config& c) { c.User = "a"; })},
        // A list named twice holds the elements of the last occurrence only.
        {R"({"tunnels": [{}, {}], "Tunnels": [{"listen": {"port": 2}}]})", with([](Config& c) {
             Tunnel t;
             t.Listen.Port = 2;
             c.Tunnels.push_back(t);
         })},
        {R"({"tunnels": [{}], "tunnels": null})", Config{}},
        {R"({"tunnels": null, "tunnels": []})", with([](Config& c) { c.Tunnels.clear(); })},
        // A record named twice is decoded into again: members the second text leaves out stay.
        {R"({"tunnels": [{"listen": {"port": 1, "address": "a"}, "LISTEN": {"port": 2}}]})", with([](Config& c) {
             Tunnel t;
             t.Listen.Port = 2;
             t.Listen.Addr = "a";
             c.Tunnels.push_back(t);
         })},
        {R"({"tunnels": [{"connect": {"tls": true, "tls": false, "port": 1, "Port": 7}}]})", with([](Config& c) {
             Tunnel t;
             t.Connect.Port = 7;
             c.Tunnels.push_back(t);
         })},
    };
    for (const Case& tc : cases) EXPECT_EQ(Decoded(tc.text), tc.want) << tc.text;
}

TEST(DecodeConfig, UnknownKeysAreSkippedAtEveryLevel) {
    const char* text = R"({
        "comment": {"user": "inner", "tunnels": [{"listen": {"port": 9}}]},
        "user": "nobody",
        "note": ["user", {"a": [[], {}]}, 1.5, null, true],
        "tunnels": [{
            "x": {"listen": {}},
            "listen": {"address": "127.0.0.1", "port": 8443, "what": [1, 2], "bits": -1e9,
                       "certs": [{"cert": "a.crt", "key": "a.key", "passphrase": "pw", "extra": {"k": {}}}],
                       "ca": ["ca.pem"]},
            "connect": {"address": "10.0.0.1", "port": 80, "flag": false, "nothing": null,
                        "userx": "y"}
        }],
        "trailer": "ok"
    })";
    EXPECT_EQ(Decoded(text), OneTunnel());
}

TEST(DecodeConfig, NullMakesListsAbsentAndLeavesOtherMembers) {
    Config c = OneTunnel();
    c.Tunnels[0].Connect.ConnectTLS = true;
    c.Tunnels[0].Connect.Timeout = 3;
    ASSERT_TRUE(DecodeConfig(R"({"user": null, "group": null, "tunnels": [{"listen": null, "connect": {
        "tls": null, "timeout": null, "ca": null, "certs": null}}]})",
                             c));
    EXPECT_EQ(c.User, "nobody");
    // The tunnels list was replaced by one fresh tunnel, so everything below it starts anew.
    ASSERT_EQ(c.Tunnels.size(), 1u);
    EXPECT_EQ(c.Tunnels[0].Listen, TCPListen{});
    EXPECT_FALSE(c.Tunnels[0].Connect.ConnectTLS);
    EXPECT_TRUE(c.Tunnels[0].Connect.CACerts.null());
    EXPECT_TRUE(c.Tunnels[0].Connect.Certs.null());

    // Elements that are null become fresh, empty elements.
    Config e = Decoded(R"({"tunnels": [null, {"listen": {"ca": [null, "b"]}}]})");
    ASSERT_EQ(e.Tunnels.size(), 2u);
    EXPECT_EQ(e.Tunnels[0], Tunnel{});
    EXPECT_EQ(e.Tunnels[1].Listen.CACerts, (List<std::string>{"", "b"}));
}

TEST(DecodeConfig, DecodesInPlace) {
    Config c = OneTunnel();
    c.Group = "staff";
    ASSERT_TRUE(DecodeConfig(R"({"user": "root"})", c));
    Config want = OneTunnel();
    want.Group = "staff";
    want.User = "root";
    EXPECT_EQ(c, want);

    // A failed decode may leave what it decoded before the failure.
    Config d;
    EXPECT_FALSE(DecodeConfig(R"({"user": "x", "group": 1})", d));
    EXPECT_EQ(d.User, "x");
}

TEST(DecodeConfig, DisplayModeSkipsLoadedData) {
    const char* text = R"({"tunnels": [{"listen": {"certs": [{"cert": "c", "cert_pem": "P", "KEY_PEM": 5}],
        "ca_pem": {"not": "a list"}}, "connect": {"ca_pem": [{"cert": "x", "cert_pem": "y"}]}}]})";
    Config c = Decoded(text, true);
    ASSERT_EQ(c.Tunnels.size(), 1u);
    EXPECT_EQ(c.Tunnels[0].Listen.Certs, (List<CertKeyPair>{{"c", "", "", "", ""}}));
    EXPECT_TRUE(c.Tunnels[0].Listen.CADatas.null());
    EXPECT_TRUE(c.Tunnels[0].Connect.CADatas.null());
    // Without display mode the same keys are members and must have their kinds.
    EXPECT_NE(DecodeError(text).find("key_pem"), std::string::npos);

    Config full = Decoded(R"({"tunnels": [{"connect": {"ca_pem": [{"cert": "x", "cert_pem": "y"}]}}]})");
    EXPECT_EQ(full.Tunnels[0].Connect.CADatas, (List<CertItem>{{"x", "y"}}));
}

TEST(DecodeConfig, IntegerRange) {
    struct Case {
        const char* value;
        int32_t want;  // ignored when an error is expected
        bool ok;
    };
    const std::vector<Case> cases = {
        {"2147483647", 2147483647, true},
        {"-2147483648", INT32_MIN, true},
        {"0", 0, true},
        {"-0", 0, true},
        {"443", 443, true},
        {"2147483648", 0, false},
        {"-2147483649", 0, false},
        {"4294967296", 0, false},
        {"18446744073709551616", 0, false},
        {"-9223372036854775809", 0, false},
        {"443.5", 0, false},
        {"1e2", 0, false},
        {"443.0", 0, false},
        {"\"443\"", 0, false},
        {"true", 0, false},
        {"[443]", 0, false},
        {"{}", 0, false},
    };
    for (const Case& tc : cases) {
        for (const char* side : {"listen", "connect"}) {
            for (const char* key : {"port", "timeout"}) {
                if (std::string(side) == "listen" && std::string(key) == "timeout") continue;
                std::string text =
                    std::string(R"({"tunnels": [{")") + side + R"(": {")" + key + "\": " + tc.value + "}}]}";
                Config c;
                auto r = DecodeConfig(text, c);
                ASSERT_EQ(r.has_value(), tc.ok) << text;
                if (!tc.ok) continue;
                const Tunnel& t = c.Tunnels[0];
                int32_t got = std::string(side) == "listen" ? t.Listen.Port
                              : std::string(key) == "port"  ? t.Connect.Port
                                                            : t.Connect.Timeout;
                EXPECT_EQ(got, tc.want) << text;
            }
        }
    }
}

TEST(DecodeConfig, KindErrorsNameTheFieldAndTheKinds) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The column is that of the value's first byte; the value itself is never shown (a number may
    // be a pass phrase written without quotes).
    const std::vector<Case> cases = {
        {R"({"tunnels": [{"listen": {"port": "443"}}]})",
         R"(json: line 1, column 34: cannot unmarshal string into field "tunnels[0].listen.port" of type int32)"},
        {R"({"tunnels": [{}, {"connect": {"PORT": 443.5}}]})",
         R"(json: line 1, column 39: cannot unmarshal number into field "tunnels[1].connect.port" of type int32: not a whole number)"},
        {R"({"tunnels": [{"connect": {"timeout": 2147483648}}]})",
         R"(json: line 1, column 38: cannot unmarshal number into field "tunnels[0].connect.timeout" of type int32: out of range)"},
        {R"({"tunnels": [{"connect": {"timeout": -2147483649}}]})",
         R"(json: line 1, column 38: cannot unmarshal number into field "tunnels[0].connect.timeout" of type int32: out of range)"},
        {R"({"tunnels": [{"connect": {"tls": "true"}}]})",
         R"(json: line 1, column 34: cannot unmarshal string into field "tunnels[0].connect.tls" of type bool)"},
        {R"({"tunnels": [{"connect": {"tls": 1}}]})",
         R"(json: line 1, column 34: cannot unmarshal number into field "tunnels[0].connect.tls" of type bool)"},
        {R"({"user": 5})", R"(json: line 1, column 10: cannot unmarshal number into field "user" of type string)"},
        {R"({"group": true})", R"(json: line 1, column 11: cannot unmarshal bool into field "group" of type string)"},
        {R"({"group": false})", R"(json: line 1, column 11: cannot unmarshal bool into field "group" of type string)"},
        {R"({"user": ["a"]})", R"(json: line 1, column 10: cannot unmarshal array into field "user" of type string)"},
        {R"({"user": {}})", R"(json: line 1, column 10: cannot unmarshal object into field "user" of type string)"},
        {R"({"tunnels": {}})",
         R"(json: line 1, column 13: cannot unmarshal object into field "tunnels" of type array)"},
        {R"({"tunnels": "x"})",
         R"(json: line 1, column 13: cannot unmarshal string into field "tunnels" of type array)"},
        {R"({"tunnels": [[]]})",
         R"(json: line 1, column 14: cannot unmarshal array into field "tunnels[0]" of type object)"},
        {R"({"tunnels": [{"listen": []}]})",
         R"(json: line 1, column 25: cannot unmarshal array into field "tunnels[0].listen" of type object)"},
        {R"({"tunnels": [{"listen": {"certs": ["a.crt"]}}]})",
         R"(json: line 1, column 36: cannot unmarshal string into field "tunnels[0].listen.certs[0]" of type object)"},
        {R"({"tunnels": [{"listen": {"certs": [{"passphrase": 1234}]}}]})",
         R"(json: line 1, column 51: cannot unmarshal number into field "tunnels[0].listen.certs[0].passphrase" of type string)"},
        {R"({"tunnels": [{"connect": {"ca": ["a", 1]}}]})",
         R"(json: line 1, column 39: cannot unmarshal number into field "tunnels[0].connect.ca[1]" of type string)"},
        {R"({"tunnels": [{"connect": {"ca": "a"}}]})",
         R"(json: line 1, column 33: cannot unmarshal string into field "tunnels[0].connect.ca" of type array)"},
        {R"({"tunnels": [{"connect": {"ca_pem": [{"cert_pem": false}]}}]})",
         R"(json: line 1, column 51: cannot unmarshal bool into field "tunnels[0].connect.ca_pem[0].cert_pem" of type string)"},
        {R"({"tunnels": [{"listen": {"handshake-timeout": -1}}]})",
         R"(json: line 1, column 47: invalid value for field "tunnels[0].listen.handshake-timeout": must be 0 or more)"},
        {R"({"tunnels": [{"listen": {"reuse-port": 1}}]})",
         R"(json: line 1, column 40: cannot unmarshal number into field "tunnels[0].listen.reuse-port" of type bool)"},
        {R"({"tunnels": [{"connect": {"proxy-protocol": "v3"}}]})",
         R"(json: line 1, column 45: invalid value for field "tunnels[0].connect.proxy-protocol": want "v1" or "v2")"},
        {R"({"log-connections": "yes"})",
         R"(json: line 1, column 21: cannot unmarshal string into field "log-connections" of type bool)"},
        {R"({"metrics": "9108"})",
         R"(json: line 1, column 13: invalid endpoint for field "metrics": missing port; want "host:port" or "[IPv6 address]:port")"},
        {R"({"metrics": 9108})",
         R"(json: line 1, column 13: cannot unmarshal number into field "metrics" of type string)"},
        {R"([])", "json: line 1, column 1: cannot unmarshal array into the configuration, which is an object"},
        {R"(null)", "json: line 1, column 1: cannot unmarshal null into the configuration, which is an object"},
        {R"( "x")", "json: line 1, column 2: cannot unmarshal string into the configuration, which is an object"},
    };
    for (const Case& tc : cases) EXPECT_EQ(DecodeError(tc.text), tc.want) << tc.text;
    // A valid endpoint is kept as written.
    EXPECT_EQ(Decoded(R"({"metrics": "[::1]:9108"})").Metrics, "[::1]:9108");
    EXPECT_EQ(Decoded(R"({"metrics": ":9108", "metrics": null})").Metrics, ":9108");
}

// Every kind of value, written in every way the lexer must look past: the message points at the
// value's first byte, on the right line, whatever came before it on that line or the one above.
TEST(DecodeConfig, ValueErrorsPointAtTheValuesFirstByte) {
    struct Case {
        std::string before;  // text before the bad value
        std::string value;   // the bad value
        std::string after;   // the rest
    };
    const std::vector<Case> cases = {
        {"{\"user\": \"a\\\"b\\\\\", \"tunnels\": [{\"connect\": {\"port\":\n\t  ", "\"8\\\"4\\\\\\\\\"", "}}]}"},
        {"{\"tunnels\": [{\"connect\": {\"port\": 1, \"timeout\":", "\"5s\"", "}}]}"},
        {"{\"tunnels\": [{\"connect\": {\"timeout\":\n\n", "1.5e3", "\n}}]}"},
        {"{\"tunnels\": [{\"connect\": {\"timeout\":", "99999999999", "}}]}"},
        {"{\"tunnels\": [{\"listen\": {\"handshake-timeout\": ", "-1", " }}]}"},
        {"{\"tunnels\": [{\"listen\": {\"handshake-timeout\": ", "-1", ",\"port\": 1}}]}"},
        {"{\"tunnels\": [{\"listen\": {\"reuse-port\":", "null", "}}], \"user\": true}"},
        {"{\"tunnels\": [{\"connect\": {\"ca\": [\"x\",\r\n ", "false", "]}}]}"},
        {"{\"tunnels\": [{\"listen\": ", "[1, 2]", "}]}"},
        {"{\"tunnels\": [{}, ", "\"\"", "]}"},
        {"{\"log-connections\":", "\"yes\"", "}"},
        {"{\"metrics\":    ", "\"\\u0039108\"", "}"},
    };
    for (const Case& tc : cases) {
        const std::string text = tc.before + tc.value + tc.after;
        const size_t at = tc.before.size();
        // The reuse-port case's fault is its second value.
        const size_t fault = tc.value == "null" ? text.find("true") : at;
        const size_t lineStart = text.rfind('\n', fault) == std::string::npos ? 0 : text.rfind('\n', fault) + 1;
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(fault), '\n');
        const std::string want =
            "json: line " + std::to_string(line) + ", column " + std::to_string(fault - lineStart + 1) + ": ";
        const std::string got = DecodeError(text);
        EXPECT_EQ(got.rfind(want, 0), 0u) << text << "\n -> " << got;
    }
}

// Through the preprocessor's map, an error names the file and line the operator wrote, an included
// file's own; the column counts from the line's first byte, indentation and continued lines included.
TEST(DecodeConfig, ValueErrorsNameTheFileThroughTheMap) {
    char tmpl[] = "/tmp/ferri-codec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string top = dir + "/config.json", inc = dir + "/tunnel.json";
    const auto write = [](const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    write(inc,
          "# one tunnel\n"
          "{\"listen\": {\"port\": 1},\n"
          " \"connect\": {\"address\": \"b\",\n"
          "             \"timeout\": \"5s\"}}\n");
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"{\n  \"tunnels\": [\n%tunnel.json\n  ]\n}\n",
         "json: line 4, column 25 of file " + inc +
             ": cannot unmarshal string into field \"tunnels[0].connect.timeout\" of type int32"},
        {"{\n  // note\n  \"custom\": \"a=b; \\\n             c=d\",\n  \"metrics\": \"9108\"\n}\n",
         "json: line 5, column 14 of file " + top + ": invalid endpoint for field \"metrics\": missing port"},
        {"{\"user\": \"a \\\n          b\", \"group\": 7}\n",
         "json: line 2, column 24 of file " + top + ": cannot unmarshal number into field \"group\" of type string"},
    };
    for (const Case& tc : cases) {
        auto pre = PreprocessSource(tc.text, top);
        ASSERT_TRUE(pre.has_value()) << tc.text;
        Config cfg;
        auto r = DecodeConfig(pre->text, cfg, false, &pre->map);
        ASSERT_FALSE(r.has_value()) << tc.text;
        EXPECT_EQ(r.error().message.rfind(tc.want, 0), 0u) << r.error().message;
    }
    // Places of decoded values, for messages about them after decoding.
    auto pre =
        PreprocessSource("{\"tunnels\": [\n  {\"listen\": {\"client-auth\": \"requre\"}},\n%tunnel.json\n]}", top);
    ASSERT_TRUE(pre.has_value());
    // The included tunnel fails at its timeout; what came before it has its places.
    Config cfg;
    ValuePlaces places;
    auto partial = DecodeConfig(pre->text, cfg, false, &pre->map, &places);
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(places["tunnels[0].listen.client-auth"], "line 2, column 30 of file " + top);
    EXPECT_EQ(places["tunnels[1].listen.port"], "line 2, column 21 of file " + inc);
    std::remove(inc.c_str());
    std::remove(top.c_str());
    ::rmdir(tmpl);
}

TEST(DecodeConfig, SyntaxErrorsAndTrailingText) {
    struct Case {
        std::string text;
        const char* want;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"", "json: "},
        {"   \n ", "unexpected end of input"},
        {"{} {}", "json: line 1, column 4: syntax error"},
        {"{\n  \"user\": \"a\tb\"}",
         "json: line 2, column 13: syntax error while parsing value - invalid string: control"},
        {"{\"user\": \"a\\qb\"}",
         "json: line 1, column 13: syntax error while parsing value - invalid string: forbidden"},
        {"{}x", "syntax error"},
        {"{},", "syntax error"},
        {R"({"user": "a",})", "syntax error"},
        {R"({"user" "a"})", "syntax error"},
        {R"({"user": "a")", "unexpected end of input"},
        {"{\"user\": \"a\nb\"}", "control character"},
        {R"({"user": "\ud800"})", "surrogate"},
        {R"({"tunnels": [{"connect": {"tls": True}}]})", "syntax error"},
        {R"({"tunnels": [{"connect": {"port": 1e400}}]})", "number overflow"},
        {"{\"x\": " + std::string(100000, '[') + "}", "syntax error"},
    };
    for (const Case& tc : cases) {
        std::string msg = DecodeError(tc.text);
        EXPECT_NE(msg.find(tc.want), std::string::npos) << tc.text << " -> " << msg;
        EXPECT_EQ(msg.rfind("json: ", 0), 0u) << msg;
        EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
        // The library quotes what it read last; none of the file's text may reach a message.
        EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("1e400"), std::string::npos) << msg;
    }
    // White space after the object is fine.
    EXPECT_EQ(Decoded("{\"user\": \"a\"} \n\t\r\n").User, "a");
    // Deeply nested unknown values are skipped without recursion.
    std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"user\": \"d\"}";
    EXPECT_EQ(Decoded(deep).User, "d");
}

TEST(DecodeConfig, InvalidUtf8IsAnErrorWithAPosition) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::string euro = "\xe2\x82\xac";
    // Only where: neither the byte nor the text before it is shown, since both may be a pass phrase.
    const std::vector<Case> cases = {
        {"{\"user\": \"a\xff\"}", "json: line 1, column 12: invalid UTF-8"},
        {"{\n\"user\":\n \"\xc0\x80\"}", "json: line 3, column 3: invalid UTF-8"},
        {"{\"us\xed\xa0\x80\": 1}", "json: line 1, column 5: invalid UTF-8"},
        {"{\"user\": \"\xe2\x82\"}", "json: line 1, column 11: invalid UTF-8"},
        {"{\"user\": \"\xf4\x90\x80\x80\"}", "json: line 1, column 11: invalid UTF-8"},
        {"\x80{}", "json: line 1, column 1: invalid UTF-8"},
        {"{}\xfe", "json: line 1, column 3: invalid UTF-8"},
        // Columns count bytes.
        {euro + euro + euro + euro + euro + euro + euro + euro + euro + "a\xff",
         "json: line 1, column 29: invalid UTF-8"},
    };
    for (const Case& tc : cases) EXPECT_EQ(DecodeError(tc.text), tc.want);
    // Valid multi-byte text of every length passes, U+10FFFF included.
    EXPECT_EQ(Decoded("{\"user\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"}").User,
              "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
}

// The layout of the hand-over file, byte for byte.
TEST(EncodeConfig, ExactLayout) {
    Config c;
    c.User = "u";
    Tunnel t;
    t.Listen.Port = 80;
    t.Listen.Certs.push_back({"c", "k", "CP", "KP", "pw"});
    t.Listen.CACerts.clear();
    t.Connect.Addr = "b";
    t.Connect.Port = -1;
    t.Connect.Timeout = 5;
    t.Connect.ConnectTLS = true;
    t.Connect.CACerts = {"x", "y"};
    t.Connect.CADatas.push_back({"x", "X"});
    c.Tunnels.push_back(t);

    const std::string one =
        "{\n"
        " \"user\": \"u\",\n"
        " \"group\": \"\",\n"
        " \"tunnels\": [\n"
        "  {\n"
        "   \"listen\": {\n"
        "    \"address\": \"\",\n"
        "    \"port\": 80,\n"
        "    \"certs\": [\n"
        "     {\n"
        "      \"cert\": \"c\",\n"
        "      \"key\": \"k\",\n"
        "      \"cert_pem\": \"CP\",\n"
        "      \"key_pem\": \"KP\",\n"
        "      \"passphrase\": \"pw\"\n"
        "     }\n"
        "    ],\n"
        "    \"client-auth\": \"\",\n"
        "    \"client-verify\": \"\",\n"
        "    \"ca\": [],\n"
        "    \"ca_pem\": null,\n"
        "    \"custom\": \"\"\n"
        "   },\n"
        "   \"connect\": {\n"
        "    \"address\": \"b\",\n"
        "    \"port\": -1,\n"
        "    \"timeout\": 5,\n"
        "    \"tls\": true,\n"
        "    \"server-name\": \"\",\n"
        "    \"certs\": null,\n"
        "    \"server-verify\": \"\",\n"
        "    \"ca\": [\n"
        "     \"x\",\n"
        "     \"y\"\n"
        "    ],\n"
        "    \"ca_pem\": [\n"
        "     {\n"
        "      \"cert\": \"x\",\n"
        "      \"cert_pem\": \"X\"\n"
        "     }\n"
        "    ],\n"
        "    \"custom\": \"\"\n"
        "   }\n"
        "  }\n"
        " ]\n"
        "}";
    EXPECT_EQ(EncodeConfig(c, " "), one);

    // Four blanks per level is the same text with every indent widened.
    std::string four;
    for (size_t start = 0; start < one.size();) {
        size_t end = one.find('\n', start);
        std::string line = one.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? one.size() : end + 1;
        size_t blanks = line.find_first_not_of(' ');
        std::string wide = std::string(blanks * 4, ' ') + line.substr(blanks);
        four += wide;
    }
    EXPECT_EQ(String(c), four);
    EXPECT_EQ(EncodeConfig(c, "    "), four);

    Config empty;
    EXPECT_EQ(EncodeConfig(empty, " "), "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null\n}");
    empty.Tunnels.clear();
    EXPECT_EQ(EncodeConfig(empty, "\t"), "{\n\t\"user\": \"\",\n\t\"group\": \"\",\n\t\"tunnels\": []\n}");
}

TEST(EncodeConfig, DisplayLeavesOutLoadedData) {
    Config c;
    Tunnel t;
    t.Listen.Certs.push_back({"c", "k", "CP", "KP", "pw"});
    t.Connect.CADatas.push_back({"x", "X"});
    c.Tunnels.push_back(t);
    const std::string text = EncodeConfig(c, "  ", true);
    for (const char* gone : {"cert_pem", "key_pem", "ca_pem", "CP", "KP", "\"X\""}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }
    // The last member of the pair is still the passphrase, so no dangling comma is left.
    EXPECT_NE(text.find("            \"key\": \"k\",\n            \"passphrase\": \"pw\"\n          }"),
              std::string::npos)
        << text;
    Config back = Decoded(text);
    Config want = c;
    want.Tunnels[0].Listen.Certs[0].CertPem.clear();
    want.Tunnels[0].Listen.Certs[0].KeyPem.clear();
    want.Tunnels[0].Connect.CADatas.reset();
    EXPECT_EQ(back, want);
}

TEST(EncodeConfig, StringEscapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain text", R"("plain text")"},
        {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
        {"\"\\/", R"("\"\\/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\u2028\u2029\u2027\u202a", "\"\\u2028\\u2029\u2027\u202a\""},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        // Each byte that does not belong to a valid sequence becomes one replacement escape.
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xe2\x82"
         "A",
         R"("\ufffd\ufffdA")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
    };
    for (const Case& tc : cases) {
        std::string out;
        WriteJsonString(out, tc.in);
        EXPECT_EQ(out, tc.want);
    }
}

// Invalid UTF-8 comes back as U+FFFD; everything else comes back unchanged.
TEST(EncodeConfig, InvalidUtf8ReadsBackAsReplacementCharacter) {
    Config c;
    c.User = "a\xff\xe2\x82";
    Config back = Decoded(EncodeConfig(c, " "));
    EXPECT_EQ(back.User, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// Two tunnels as credential loading leaves them: PEM text, encrypted keys, pass phrases.
Config TwoTunnels() {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ+/abc==\n-----END CERTIFICATE-----\n";
    const std::string key =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,0A1B\n\nxyz+/=\n"
        "-----END RSA PRIVATE KEY-----\n";
    Config c;
    c.User = "daemon";
    c.Group = "nogroup";
    Tunnel a;
    a.Listen.Addr = "::1";
    a.Listen.Port = 443;
    a.Listen.Certs.push_back({"/etc/f/a.crt", "/etc/f/a.key", pem, key, "p\"a<s>s&\\ \t\u00e9\u2028"});
    a.Listen.ClientAuth = "required";
    a.Listen.ClientVerify = "cert";
    a.Listen.CACerts = {"/etc/f/ca.pem"};
    a.Listen.CADatas.push_back({"/etc/f/ca.pem", pem});
    a.Listen.Custom = "min-version:1.2;alpn:h2,http/1.1;x:<&>";
    a.Connect.Addr = "backend.example";
    a.Connect.Port = 8443;
    a.Connect.Timeout = 30;
    a.Connect.ConnectTLS = true;
    a.Connect.ServerName = "backend";
    a.Connect.Certs.push_back({"/etc/f/c.crt", "/etc/f/c.key", pem, key, ""});
    a.Connect.Certs.push_back({"/etc/f/d.crt", "/etc/f/d.key", pem, key, "second"});
    a.Connect.ServerVerify = "skip";
    a.Connect.CACerts.clear();
    a.Connect.CADatas.clear();
    Tunnel b;
    b.Listen.Port = 8080;
    b.Connect.Addr = "10.0.0.1";
    b.Connect.Port = INT32_MAX;
    b.Connect.Timeout = INT32_MIN;
    c.Tunnels = {a, b};

    return c;
}

TEST(EncodeConfig, RoundTripOfTwoTunnelsWithPemAndPassphrases) {
    const Config c = TwoTunnels();
    for (const char* unit : {" ", "    "}) {
        Config back;
        // Decoding into a record already filled with other data must still give the same record.
        back = OneTunnel();
        auto r = DecodeConfig(EncodeConfig(c, unit), back);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(back, c);
    }
}

// The daemon reads the hand-over text through the line preprocessor before decoding it.
TEST(EncodeConfig, HandOverTextPassesThePreprocessor) {
    Config noTunnels;
    noTunnels.User = "u";
    for (const Config& c : {TwoTunnels(), noTunnels}) {
        auto pre = PreprocessJson(EncodeConfig(c, " "), "/run/ferrimond-1");
        ASSERT_TRUE(pre.has_value()) << pre.error().message;
        Config back;
        auto r = DecodeConfig(*pre, back);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(back, c);
    }
}

// The keys of running several instances appear only when set, so a configuration without them
// encodes exactly as before (the layout test above), and they survive the hand-over file.
TEST(FleetKeys, DecodeEncodeAndDisplayOnlyWhenSet) {
    const Config c = Decoded(
        R"({"Ticket-Keys": "keys.txt", "tunnels": [{"listen": {"accept-proxy": true, "REUSE-PORT": false},
            "connect": {"proxy-protocol": "V2"}}]})");
    ASSERT_EQ(c.Tunnels.size(), 1u);
    EXPECT_EQ(c.TicketKeys, "keys.txt");
    EXPECT_EQ(c.Tunnels[0].Listen.AcceptProxy, true);
    EXPECT_EQ(c.Tunnels[0].Listen.ReusePort, false);
    EXPECT_EQ(c.Tunnels[0].Connect.ProxyProtocol, ProxyHeaderVersion::V2);

    // null leaves an optional key unset, as it leaves other members.
    const Config unset = Decoded(R"({"ticket-keys": null, "tunnels": [{"listen": {"accept-proxy": null},
        "connect": {"proxy-protocol": null}}]})");
    EXPECT_FALSE(unset.TicketKeys);
    EXPECT_FALSE(unset.Tunnels[0].Listen.AcceptProxy);
    EXPECT_FALSE(unset.Tunnels[0].Connect.ProxyProtocol);

    Config loaded = c;
    loaded.TicketKeyData = "S0VZ\n";
    loaded.Tunnels[0].Connect.ProxyProtocol = ProxyHeaderVersion::V1;
    const std::string handover = EncodeConfig(loaded, " ");
    EXPECT_NE(handover.find("    \"custom\": \"\",\n    \"accept-proxy\": true,\n    \"reuse-port\": false\n"),
              std::string::npos)
        << handover;
    EXPECT_NE(handover.find("\"proxy-protocol\": \"v1\"\n"), std::string::npos) << handover;
    EXPECT_NE(handover.find(" ],\n \"ticket-keys\": \"keys.txt\",\n \"ticket_keys\": \"S0VZ\\n\"\n}"),
              std::string::npos)
        << handover;
    EXPECT_EQ(Decoded(handover), loaded);

    // The display shows the file's name, never the keys, and does not read them from a file either.
    const std::string shown = EncodeConfig(loaded, " ", true);
    EXPECT_EQ(shown.find("ticket_keys"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"ticket-keys\": \"keys.txt\"\n}"), std::string::npos) << shown;
    EXPECT_FALSE(Decoded(handover, true).TicketKeyData);
}

TEST(FleetKeys, InvalidValuesAreErrors) {
    EXPECT_EQ(
        DecodeError(R"({"tunnels": [{"connect": {"proxy-protocol": "v3"}}]})"),
        R"(json: line 1, column 45: invalid value for field "tunnels[0].connect.proxy-protocol": want "v1" or "v2")");
    EXPECT_EQ(
        DecodeError(R"({"tunnels": [{"connect": {"proxy-protocol": ""}}]})"),
        R"(json: line 1, column 45: invalid value for field "tunnels[0].connect.proxy-protocol": want "v1" or "v2")");
    EXPECT_EQ(
        DecodeError(R"({"tunnels": [{"connect": {"proxy-protocol": 2}}]})"),
        R"(json: line 1, column 45: cannot unmarshal number into field "tunnels[0].connect.proxy-protocol" of type string)");
    EXPECT_EQ(
        DecodeError(R"({"tunnels": [{"listen": {"accept-proxy": "yes"}}]})"),
        R"(json: line 1, column 42: cannot unmarshal string into field "tunnels[0].listen.accept-proxy" of type bool)");
    EXPECT_EQ(
        DecodeError(R"({"tunnels": [{"listen": {"reuse-port": 1}}]})"),
        R"(json: line 1, column 40: cannot unmarshal number into field "tunnels[0].listen.reuse-port" of type bool)");
    EXPECT_EQ(DecodeError(R"({"ticket-keys": ["a"]})"),
              R"(json: line 1, column 17: cannot unmarshal array into field "ticket-keys" of type string)");
}

TEST(OptionalKeys, DecodedWithoutRegardToCaseAndEncodedOnlyWhenSet) {
    const Config none = OneTunnel();
    const std::string plain = EncodeConfig(none, "  ");
    EXPECT_EQ(plain.find("log-connections"), std::string::npos);
    EXPECT_EQ(plain.find("metrics"), std::string::npos);

    Config cfg = Decoded(R"({"LOG-Connections": true, "Metrics": "127.0.0.1:9108", "log-connections": null})");
    EXPECT_EQ(cfg.LogConnections, std::optional<bool>(true));
    EXPECT_EQ(cfg.Metrics, std::optional<std::string>("127.0.0.1:9108"));
    EXPECT_EQ(Decoded(R"({"log-connections": false})").LogConnections, std::optional<bool>(false));

    Config set = OneTunnel();
    set.LogConnections = false;
    set.Metrics = ":9108";
    const std::string text = EncodeConfig(set, "  ");
    EXPECT_TRUE(text.ends_with("],\n  \"log-connections\": false,\n  \"metrics\": \":9108\"\n}")) << text;
    Config back;
    ASSERT_TRUE(DecodeConfig(text, back).has_value());
    EXPECT_EQ(back, set);

    EXPECT_EQ(DecodeError(R"({"log-connections": "yes"})"),
              "json: line 1, column 21: cannot unmarshal string into field \"log-connections\" of type bool");
    EXPECT_EQ(DecodeError(R"({"metrics": 9108})"),
              "json: line 1, column 13: cannot unmarshal number into field \"metrics\" of type string");
}

TEST(Name, LabelsTheTunnel) {
    struct Case {
        const char* laddr;
        int32_t lport;
        const char* caddr;
        int32_t cport;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"", 8080, "10.0.0.1", 80, "<:8080 -> 10.0.0.1:80>"},
        {"::1", 443, "fe80::1%eth0", 8443, "<::1:443 -> fe80::1%eth0:8443>"},
        {"localhost", 0, "", -1, "<localhost:0 -> :-1>"},
    };
    for (const Case& tc : cases) {
        Tunnel t;
        t.Listen.Addr = tc.laddr;
        t.Listen.Port = tc.lport;
        t.Connect.Addr = tc.caddr;
        t.Connect.Port = tc.cport;
        EXPECT_EQ(Name(t), tc.want);
    }
}

TEST(Endpoint, BracketsHostsWithAColon) {
    EXPECT_EQ(Endpoint("10.0.0.1", 80), "10.0.0.1:80");
    EXPECT_EQ(Endpoint("", 8080), ":8080");
    EXPECT_EQ(Endpoint("::1", 443), "[::1]:443");
    EXPECT_EQ(Endpoint("fe80::1%eth0", 22), "[fe80::1%eth0]:22");
}

}  // namespace
}  // namespace ferri

namespace ferri {
namespace {

// Optional settings: decoded by the usual rules, written only when set, and only counts from 0 up.
TEST(OptionalSettings, DecodeEncodeAndRoundTrip) {
    Config c = Decoded(
        R"({"Drain-Timeout": 7, "drain-grace": 2, "tunnels": [{"listen": {"HANDSHAKE-timeout": 0, "idle-timeout": null,
        "max-connections": 5, "idle-timeout": 30}}], "config_file": "/etc/f.json", "start_report_fd": 5})");
    EXPECT_EQ(c.DrainTimeout, 7);
    EXPECT_EQ(c.DrainGrace, 2);
    EXPECT_EQ(c.SourceFile, "/etc/f.json");
    EXPECT_EQ(c.StartReportFd, 5);
    const TCPListen& l = c.Tunnels[0].Listen;
    EXPECT_EQ(l.HandshakeTimeout, 0);
    EXPECT_EQ(l.IdleTimeout, 30);
    EXPECT_EQ(l.MaxConnections, 5);
    EXPECT_EQ(HandshakeTimeoutOf(l), 0);
    EXPECT_EQ(HandshakeTimeoutOf(TCPListen{}), 60);

    Config back;
    ASSERT_TRUE(DecodeConfig(EncodeConfig(c, " "), back).has_value());
    EXPECT_EQ(back, c);

    const std::string shown = EncodeConfig(c, "    ", /*display=*/true);
    EXPECT_NE(shown.find("\"custom\": \"\",\n                \"handshake-timeout\": 0,\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"tunnels\": [\n"), std::string::npos);
    EXPECT_NE(shown.find("\n    \"drain-timeout\": 7,\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\n    \"drain-grace\": 2\n}"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("config_file"), std::string::npos);
    EXPECT_EQ(shown.find("start_report_fd"), std::string::npos);

    // Unset, they leave no trace: the same text as a record that never had them.
    Config plain = c;
    plain.DrainTimeout.reset();
    plain.DrainGrace.reset();
    plain.SourceFile.reset();
    plain.StartReportFd.reset();
    plain.Tunnels[0].Listen = TCPListen{};
    Config never;
    never.Tunnels.push_back(Tunnel{});
    EXPECT_EQ(EncodeConfig(plain, " "), EncodeConfig(never, " "));
}

TEST(OptionalSettings, InvalidValuesNameTheField) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"drain-timeout": -1})",
         "json: line 1, column 19: invalid value for field \"drain-timeout\": must be 0 or more"},
        {R"({"drain-grace": -1})",
         "json: line 1, column 17: invalid value for field \"drain-grace\": must be 0 or more"},
        {R"({"tunnels": [{"listen": {"idle-timeout": "5"}}]})",
         "json: line 1, column 42: cannot unmarshal string into field \"tunnels[0].listen.idle-timeout\" of type "
         "int32"},
        {R"({"tunnels": [{"listen": {"max-connections": 1.5}}]})",
         "json: line 1, column 45: cannot unmarshal number into field \"tunnels[0].listen.max-connections\" of type "
         "int32: not a whole number"},
        {R"({"tunnels": [{"listen": {"handshake-timeout": 2147483648}}]})",
         "json: line 1, column 47: cannot unmarshal number into field \"tunnels[0].listen.handshake-timeout\" of type "
         "int32: out of range"},
        {R"({"tunnels": [{"listen": {"handshake-timeout": -60}}]})",
         "json: line 1, column 47: invalid value for field \"tunnels[0].listen.handshake-timeout\": must be 0 or more"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(DecodeError(text), want) << text;
}

}  // namespace
}  // namespace ferri

namespace ferri {
namespace {

TEST(Endpoints, UnixAddressesDecodeShowAndLabelAsWritten) {
    Config c = Decoded(R"({"tunnels": [{"listen": {"address": "unix:/run/app/front.sock", "socket-mode": "0660",
        "keepalive": 30}, "connect": {"address": "127.0.0.1", "port": 8080, "user-timeout": 5}},
        {"listen": {"address": "unix:@front"}, "connect": {"address": "unix:@back"}}]})");
    ASSERT_EQ(c.Tunnels.size(), 2u);
    EXPECT_EQ(Name(c.Tunnels[0]), "<unix:/run/app/front.sock -> 127.0.0.1:8080>");
    EXPECT_EQ(Name(c.Tunnels[1]), "<unix:@front -> unix:@back>");
    EXPECT_EQ(SocketModeOf(c.Tunnels[0].Listen), 0660u);
    EXPECT_EQ(SocketModeOf(c.Tunnels[1].Listen), 0666u);
    EXPECT_EQ(UnixAddressOf("unix:@back"), (UnixAddress{"back", true}));
    EXPECT_EQ(UnixAddressOf("unix:/x"), (UnixAddress{"/x", false}));
    EXPECT_FALSE(UnixAddressOf("10.0.0.1"));
    // The new keys come back from the hand-over encoding, and only where they were set.
    Config again;
    ASSERT_TRUE(DecodeConfig(EncodeConfig(c, "  "), again));
    EXPECT_EQ(again, c);
    const std::string shown = EncodeConfig(c, "  ", true);
    EXPECT_NE(shown.find("\"socket-mode\": \"0660\""), std::string::npos);
    EXPECT_EQ(shown.find("\"keepalive\""), shown.rfind("\"keepalive\""));
    // A tunnel without them encodes as before.
    EXPECT_EQ(EncodeConfig(OneTunnel(), "  ").find("socket-mode"), std::string::npos);
}

TEST(Endpoints, BadUnixAddressesAndModesAreValueErrors) {
    const std::string longPath = "unix:/" + std::string(107, 'x');  // 108 bytes of path
    const std::string longest = "unix:/" + std::string(106, 'x');   // 107: the most the kernel takes
    EXPECT_EQ(DecodeError(R"({"tunnels": [{"connect": {"address": ")" + longest + R"("}}]})"), "<no error>");
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"tunnels": [{"listen": {"address": ")" + longPath + R"("}}]})",
         "line 1, column 37: invalid value for field \"tunnels[0].listen.address\": socket name of 108 bytes, "
         "longer than the 107 the system allows"},
        {R"({"tunnels": [{"connect": {"address": "unix:a.sock"}}]})",
         "invalid value for field \"tunnels[0].connect.address\": a socket path must be absolute"},
        {R"({"tunnels": [{"listen": {"socket-mode": "0o660"}}]})",
         "invalid value for field \"tunnels[0].listen.socket-mode\": want octal digits"},
        {R"({"tunnels": [{"listen": {"socket-mode": "4755"}}]})", "only permission bits"},
        {R"({"tunnels": [{"listen": {"keepalive": -1}}]})", "\"tunnels[0].listen.keepalive\": must be 0 or more"},
        {R"({"tunnels": [{"connect": {"address": "unix:/a", "tls": true}}]})",
         "line 1, column 60: invalid value for field \"tunnels[0].connect\": a TLS connect side on a Unix "
         "address needs \"server-name\""},
    };
    for (const auto& c : cases) {
        EXPECT_NE(DecodeError(c.text).find(c.expected), std::string::npos) << c.text << "\n" << DecodeError(c.text);
    }
    // A name to check against, or no check at all, is enough.
    EXPECT_EQ(DecodeError(R"({"tunnels": [{"connect": {"address": "unix:/a", "tls": true, "server-name": "b"}}]})"),
              "<no error>");
    EXPECT_EQ(
        DecodeError(R"({"tunnels": [{"connect": {"address": "unix:/a", "tls": true, "server-verify": " Skip"}}]})"),
        "<no error>");
}

// Several servers behind one connect side: decoded, handed over and shown only when set; the label
// keeps naming the first server.
TEST(ServerKeys, DecodeEncodeAndDisplayOnlyWhenSet) {
    const Config c = Decoded(R"({"tunnels": [{"listen": {"port": 80}, "connect": {"address": "10.0.0.1",
        "port": 81, "Servers": ["b.example:82", "[::1]:83", ":84"], "BALANCE": "Round-Robin",
        "health-check": 5}}]})");
    const TCPConnect& connect = c.Tunnels[0].Connect;
    ASSERT_TRUE(connect.Servers);
    EXPECT_EQ(connect.Servers->items, (std::vector<std::string>{"b.example:82", "[::1]:83", ":84"}));
    EXPECT_EQ(connect.Balance, BalanceMode::RoundRobin);
    EXPECT_EQ(connect.HealthCheck, 5);
    EXPECT_EQ(Name(c.Tunnels[0]), "<:80 -> 10.0.0.1:81>");

    const std::string handover = EncodeConfig(c, " ");
    EXPECT_NE(handover.find("    \"servers\": [\n     \"b.example:82\",\n     \"[::1]:83\",\n     \":84\"\n    ],\n"
                            "    \"balance\": \"round-robin\",\n    \"health-check\": 5\n   }"),
              std::string::npos)
        << handover;
    EXPECT_EQ(Decoded(handover), c);
    EXPECT_EQ(Decoded(R"({"tunnels": [{"connect": {"balance": "least-connections"}}]})").Tunnels[0].Connect.Balance,
              BalanceMode::LeastConnections);
    EXPECT_EQ(Decoded(R"({"tunnels": [{"connect": {"balance": "failover"}}]})").Tunnels[0].Connect.Balance,
              BalanceMode::Failover);

    // Without the keys nothing of them is written.
    const Config plain = Decoded(R"({"tunnels": [{"connect": {"servers": null, "balance": null}}]})");
    EXPECT_FALSE(plain.Tunnels[0].Connect.Servers);
    EXPECT_FALSE(plain.Tunnels[0].Connect.Balance);
    const std::string shown = EncodeConfig(plain, " ", true);
    EXPECT_EQ(shown.find("servers"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("balance"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("health-check"), std::string::npos) << shown;
}

TEST(ServerKeys, InvalidValuesNameTheFieldAndItsPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"tunnels": [{"connect": {"servers": ["a:1", "b"]}}]})",
         R"(json: line 1, column 46: invalid value for field "tunnels[0].connect.servers[1]": missing port; want "host:port" or "[IPv6 address]:port")"},
        {R"({"tunnels": [{"connect": {"servers": ["a:0"]}}]})",
         R"(json: line 1, column 39: invalid value for field "tunnels[0].connect.servers[0]": invalid port; want "host:port" or "[IPv6 address]:port")"},
        {R"({"tunnels": [{"connect": {"servers": ["::1:80"]}}]})",
         R"(json: line 1, column 39: invalid value for field "tunnels[0].connect.servers[0]": an IPv6 address needs brackets; want "host:port" or "[IPv6 address]:port")"},
        {R"({"tunnels": [{"connect": {"servers": [8080]}}]})",
         R"(json: line 1, column 39: cannot unmarshal number into field "tunnels[0].connect.servers[0]" of type string)"},
        {R"({"tunnels": [{"connect": {"servers": "a:1"}}]})",
         R"(json: line 1, column 38: cannot unmarshal string into field "tunnels[0].connect.servers" of type array)"},
        {R"({"tunnels": [{"connect": {"balance": "random"}}]})",
         R"(json: line 1, column 38: invalid value for field "tunnels[0].connect.balance": want "failover", "round-robin" or "least-connections")"},
        {R"({"tunnels": [{"connect": {"balance": 1}}]})",
         R"(json: line 1, column 38: cannot unmarshal number into field "tunnels[0].connect.balance" of type string)"},
        {R"({"tunnels": [{"connect": {"health-check": -1}}]})",
         R"(json: line 1, column 43: invalid value for field "tunnels[0].connect.health-check": must be 0 or more)"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(DecodeError(text), want) << text;
}

// A tunnel's "name": decoded, handed over and shown only when set; the log's label when given,
// the tunnel label otherwise.
TEST(TunnelNames, DecodeEncodeAndLabel) {
    const Config c = Decoded(R"({"tunnels": [{"NAME": "web-1.eu_A", "listen": {"port": 80},
        "connect": {"port": 81}}, {"listen": {"port": 82}, "connect": {"port": 83}, "name": null}]})");
    EXPECT_EQ(c.Tunnels[0].TunnelName, "web-1.eu_A");
    EXPECT_FALSE(c.Tunnels[1].TunnelName);
    EXPECT_EQ(LogLabel(c.Tunnels[0]), "web-1.eu_A");
    EXPECT_EQ(Name(c.Tunnels[0]), "<:80 -> :81>");
    EXPECT_EQ(LogLabel(c.Tunnels[1]), "<:82 -> :83>");

    const std::string handover = EncodeConfig(c, " ");
    EXPECT_NE(handover.find("   },\n   \"name\": \"web-1.eu_A\"\n  },"), std::string::npos) << handover;
    EXPECT_EQ(handover.find("\"name\"", handover.find("web-1.eu_A")), std::string::npos) << handover;
    EXPECT_EQ(Decoded(handover), c);
}

TEST(TunnelNames, BadCharactersLengthAndDuplicatesAreValueErrors) {
    const std::string longest(kMaxTunnelName, 'a');
    EXPECT_FALSE(TunnelNameProblem(longest));
    EXPECT_TRUE(TunnelNameProblem(longest + "a"));
    const std::pair<std::string, const char*> cases[] = {
        {R"({"tunnels": [{"name": "a b"}]})",
         R"(json: line 1, column 23: invalid value for field "tunnels[0].name": character 2 of the tunnel name is not allowed; a name has letters, digits, "-", "_" and "." only)"},
        {R"({"tunnels": [{"name": "x<y>"}]})",
         R"(json: line 1, column 23: invalid value for field "tunnels[0].name": character 2 of the tunnel name is not allowed; a name has letters, digits, "-", "_" and "." only)"},
        {R"({"tunnels": [{"name": "caf\u00e9"}]})",
         R"(json: line 1, column 23: invalid value for field "tunnels[0].name": character 4 of the tunnel name is not allowed; a name has letters, digits, "-", "_" and "." only)"},
        {R"({"tunnels": [{"name": ""}]})",
         R"(json: line 1, column 23: invalid value for field "tunnels[0].name": a tunnel name must not be empty)"},
        {R"({"tunnels": [{"name": ")" + longest + R"(a"}]})",
         R"(json: line 1, column 23: invalid value for field "tunnels[0].name": a tunnel name has at most 64 characters)"},
        {R"({"tunnels": [{"name": 7}]})",
         R"(json: line 1, column 23: cannot unmarshal number into field "tunnels[0].name" of type string)"},
        // The later of two equal names is at fault, wherever in its tunnel it was written.
        {"{\"tunnels\": [{\"name\": \"a\"}, {\"name\": \"b\"},\n {\"listen\": {}, \"name\": \"a\", \"connect\": {}}]}",
         R"(json: line 2, column 25: invalid value for field "tunnels[2].name": tunnel 0 has the same name)"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(DecodeError(text), want) << text;
    // A name written twice in one tunnel counts as its last; names differ by letter case.
    EXPECT_EQ(
        Decoded(R"({"tunnels": [{"name": "a"}, {"name": "a", "name": "b"}, {"name": "A"}]})").Tunnels[1].TunnelName,
        "b");
}

}  // namespace
}  // namespace ferri
