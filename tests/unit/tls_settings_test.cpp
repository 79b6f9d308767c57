// Tests for the custom TLS settings parser and the cipher-suite table.
#include <gtest/gtest.h>

#include <algorithm>

#include "tls/settings.hpp"

using namespace ferri;

namespace {

using Ids = std::vector<uint16_t>;
using Names = std::vector<std::string>;

// want is the complete result, not just the field under test, so a key that also changed some
// other setting would fail its case.
struct GoodCase {
    const char* text;
    TlsSettings want;
};

// Starts from default settings and lets f change them, so a case spells out only the fields it
// expects to differ.
TlsSettings with(auto&& f) {
    TlsSettings s;
    f(s);
    return s;
}

TEST(ApplyCustom, AppliesEveryKey) {
    // Together the cases fix the grammar. Items are separated by semicolons, keys match in any
    // letter case, and blanks around key and value are dropped. An item without a colon is skipped
    // without an error, and when a key is repeated the last one wins.
    const GoodCase cases[] = {
        {"", {}},
        {" ; ;; \t;", {}},
        {"tls1.2", {}},
        {"tls1.2;maxversion:tls1.2", with([](auto& s) { s.maxVersion = kVersionTls12; })},
        {"  MaxVersion : TLS1.2  ", with([](auto& s) { s.maxVersion = kVersionTls12; })},
        {"maxversion:ssl3.0", with([](auto& s) { s.maxVersion = kVersionSsl30; })},
        {"minversion:tls1.0", with([](auto& s) { s.minVersion = kVersionTls10; })},
        {"minversion:tls1.1", with([](auto& s) { s.minVersion = kVersionTls11; })},
        {"minversion:tls1.2;minversion:tls1.3", with([](auto& s) { s.minVersion = kVersionTls13; })},
        {"minversion:tls1.3;maxversion:tls1.2", with([](auto& s) {
             // A minimum above the maximum is accepted: the parser takes each item on its own and
             // does not compare the two.
             s.minVersion = kVersionTls13;
             s.maxVersion = kVersionTls12;
         })},
        {"nextprotos: h2, Foo/1", with([](auto& s) {
             // Unlike keys, protocol names keep their letter case; only the blanks around them go.
             s.nextProtos = Names{"h2", "Foo/1"};
         })},
        {"nextprotos:a,,b:c", with([](auto& s) {
             // An empty entry between commas is kept as an empty name. Only the first colon of an
             // item parts key from value, so the one in b:c stays in the name.
             s.nextProtos = Names{"a", "", "b:c"};
         })},
        {"nextprotos:x;nextprotos:y", with([](auto& s) { s.nextProtos = Names{"y"}; })},
        {"nextprotos:", with([](auto& s) { s.nextProtos = Names{""}; })},
        {"ciphersuites:ECDHE_RSA-AES_128_GCM_SHA256, rsa-aes_128_cbc_sha", with([](auto& s) {
             // Suite names match in any letter case, and the ids come out in the order written,
             // which is not sorted.
             s.cipherSuites = Ids{0xC02F, 0x002F};
         })},
        {"curvepreferences:X25519, P256", with([](auto& s) {
             s.curvePreferences = Ids{29, 23};
         })},
        {"curvepreferences:p384,p521", with([](auto& s) {
             s.curvePreferences = Ids{24, 25};
         })},
        {"sessionticketsdisabled:true", with([](auto& s) { s.sessionTicketsDisabled = true; })},
        {"sessionticketsdisabled:true;SessionTicketsDisabled: false", {}},
        {"dynamicrecordsizingdisabled: true ", with([](auto& s) { s.dynamicRecordSizingDisabled = true; })},
    };
    // Each case gets fresh settings, since applyCustom changes only what the text names and would
    // otherwise carry values over from the case before.
    for (const auto& c : cases) {
        TlsSettings got;
        const auto err = applyCustom(c.text, got);
        // The streamed text is evaluated only when the expectation fails, so err is dereferenced
        // only when it holds an error.
        EXPECT_FALSE(err) << c.text << ": " << err->message;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// The meaning of error depends on the test: the start of the message in ReportsTheFailingItem, its
// end in ErrorsListTheAcceptedValuesOfTheirKey.
struct BadCase {
    const char* text;
    const char* error;
};

TEST(ApplyCustom, ReportsTheFailingItem) {
    // The key is echoed in a fixed spelling however it was typed, while an unknown key is echoed
    // in lower case. Versions, curves and booleans are shown trimmed but in their own letter case,
    // suite names in lower case. Booleans are strict: true is accepted, True and 1 are not. With
    // two bad items, the first is the one reported.
    const BadCase cases[] = {
        {"maxversion:tls1.4", "Invalid custom setting: \"maxVersion: tls1.4\""},
        {"maxversion: TLS9 ", "Invalid custom setting: \"maxVersion: TLS9\""},
        {"minversion:", "Invalid custom setting: \"minVersion: \""},
        {"ciphersuites:", "Invalid custom setting: \"cipherSuites: \""},
        {"ciphersuites:rsa-aes_128_cbc_sha,,", "Invalid custom setting: \"cipherSuites: \""},
        {"ciphersuites:rsa-aes_128_cbc_sha, TLS_AES_128_GCM_SHA256",
         "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\""},
        {"curvepreferences:x25519, P224", "Invalid custom setting: \"CurvePreferences: P224\""},
        {"curvepreferences:", "Invalid custom setting: \"CurvePreferences: \""},
        {"sessionticketsdisabled:True", "Invalid custom setting: \"SessionTicketsDisabled: True\""},
        {"sessionticketsdisabled:1", "Invalid custom setting: \"SessionTicketsDisabled: 1\""},
        {"dynamicrecordsizingdisabled: yes", "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\""},
        {"maxversion:tls1.2; Bogus :x", "Unknown custom setting: \"bogus\""},
        {":x", "Unknown custom setting: \"\""},
        {"  : ", "Unknown custom setting: \"\""},
        {"min version:tls1.2", "Unknown custom setting: \"min version\""},
        {"bogus:1;maxversion:bad", "Unknown custom setting: \"bogus\""},
    };
    for (const auto& c : cases) {
        TlsSettings got;
        const auto err = applyCustom(c.text, got);
        // ASSERT rather than EXPECT, because the lines after it dereference err.
        ASSERT_TRUE(err) << c.text;
        // The item as the operator wrote it comes first, then what the key would have accepted.
        EXPECT_EQ(err->message.substr(0, std::string_view(c.error).size()), c.error) << c.text;
        // The 11 characters are the length of the expected text, leading space included, so the
        // list has to follow the echoed item directly.
        EXPECT_EQ(err->message.substr(std::string_view(c.error).size(), 11), " (accepted:") << err->message;
    }
}

TEST(ApplyCustom, ErrorsListTheAcceptedValuesOfTheirKey) {
    const BadCase cases[] = {
        {"maxversion:tls1.4", "(accepted: ssl3.0, tls1.0, tls1.1, tls1.2, tls1.3)"},
        {"curvepreferences:P224", "(accepted: p256, p384, p521, x25519)"},
        {"sessionticketsdisabled:True", "(accepted: true, false)"},
        {"dynamicrecordsizingdisabled:no", "(accepted: true, false)"},
        {"bogus:1",
         "(accepted: maxversion, minversion, nextprotos, ciphersuites, curvepreferences, sessionticketsdisabled, "
         "dynamicrecordsizingdisabled)"},
    };
    for (const auto& c : cases) {
        TlsSettings got;
        const auto err = applyCustom(c.text, got);
        ASSERT_TRUE(err) << c.text;
        // The list must close the message, so nothing may be appended after the bracket.
        EXPECT_TRUE(err->message.ends_with(c.error)) << err->message;
    }
    TlsSettings got;
    const auto err = applyCustom("ciphersuites:nope", got);
    ASSERT_TRUE(err);
    // Every name of the table, and nothing else, is offered.
    for (const auto& [name, id] : cipherSuiteNames) EXPECT_NE(err->message.find(name), std::string::npos) << name;
    // Finding each name does not rule out extra ones, but the commas do: 22 names joined by commas
    // have 21 of them. This also means that the rest of the message may not contain a comma.
    EXPECT_EQ(std::count(err->message.begin(), err->message.end(), ','), long(cipherSuiteNames.size() - 1));
}

TEST(ApplyCustom, KeepsItemsBeforeTheFailureAndStopsThere) {
    TlsSettings s;
    // Items take effect from left to right, directly in the caller's settings, and nothing is
    // rolled back. After an error the settings hold everything before the bad item, here the
    // maximum, and nothing after it, so the minimum stays unset.
    const auto err = applyCustom("maxversion:tls1.2;bogus:1;minversion:tls1.3", s);
    ASSERT_TRUE(err);
    EXPECT_EQ(s.maxVersion, kVersionTls12);
    EXPECT_FALSE(s.minVersion);

    TlsSettings t;
    // The old value shows that the item before the failure replaces what was there. The suite list
    // fails on its second name, and its valid first name must not be stored either.
    t.nextProtos = Names{"old"};
    ASSERT_TRUE(applyCustom("nextprotos:h2;ciphersuites:rsa-aes_128_cbc_sha,nope", t));
    EXPECT_EQ(t.nextProtos, Names{"h2"});
    EXPECT_FALSE(t.cipherSuites) << "a failing list must not be half applied";
}

TEST(ItemsWithoutColon, NamesThePlaceOfEachItemThatHoldsSomething) {
    struct Case {
        const char* text;
        std::vector<std::pair<size_t, size_t>> items;  // item (from 1), character (from 1)
    };
    // Empty items count towards the item number but are not reported. In the fifth text the first
    // item fills characters 1 to 17, then come a semicolon and a blank, so the second starts at
    // 20. It ends at 36, two semicolons follow, and x is item 4 at character 39. The offset points
    // at the first character that is not blank.
    const Case cases[] = {
        {"", {}},
        {";; ;\t;", {}},
        {"minversion:tls1.2;maxversion:tls1.3", {}},
        {"minversion=tls1.2", {{1, 1}}},
        {"maxversion:tls1.3; minversion=tls1.2;;x", {{2, 20}, {4, 39}}},
        {"nextprotos:h2,http/1.1;  sessionticketsdisabled", {{2, 26}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<size_t, size_t>> got;
        for (const auto& i : ItemsWithoutColon(c.text)) got.emplace_back(i.item, i.offset);
        EXPECT_EQ(got, c.items) << c.text;
    }
}

TEST(CipherSuiteNames, HoldsTheTwentyTwoSuites) {
    EXPECT_EQ(cipherSuiteNames.size(), 22u);
    EXPECT_EQ(cipherSuiteNames.at("rsa-rc4_128_sha"), 0x0005);
    EXPECT_EQ(cipherSuiteNames.at("ecdhe_ecdsa-aes_128_gcm_sha256"), 0xC02B);
    EXPECT_EQ(cipherSuiteNames.at("ecdhe_ecdsa-chacha20_poly1305_sha256"), 0xCCA9);
    // Each name in the table must also come back from the parser as its own id, so an entry
    // spelled in a way the parser cannot match fails here.
    for (const auto& [name, id] : cipherSuiteNames) {
        TlsSettings s;
        EXPECT_FALSE(applyCustom("ciphersuites:" + name, s)) << name;
        EXPECT_EQ(s.cipherSuites, Ids{id}) << name;
    }
}

}  // namespace
