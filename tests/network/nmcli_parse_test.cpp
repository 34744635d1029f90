// Readers of nmcli's terse output and of keyfiles.
#include "network/nmcli_parse.h"

#include <gtest/gtest.h>

namespace {

// Checks the parsers of nmcli terse output and of keyfiles on literal input, with no board or fake
// programs. The cases cover escaped colons and backslashes in names, signal bounds, merging a scan
// by SSID with sorting and a cap, listings of active and saved profiles, keyfile fields, and
// cutting UTF-8 text without splitting a character.
TEST(NmcliParse, SsidAndSignalSplitAtTheLastUnescapedColon) {
    struct Case {
        std::string line, ssid;
        int signal;
        bool ok;
    } cases[] = {
        {"home:70", "home", 70, true},
        {"My\\:Net:55", "My:Net", 55, true},
        {"back\\\\slash:40", "back\\slash", 40, true},
        {"ends\\\\:30", "ends\\", 30, true},
        {"raw:colon:20", "raw:colon", 20, true},  // printed without escaping
        {":70", "", 0, false},
        {"home:", "", 0, false},
        {"home:101", "", 0, false},
        {"home:7x", "", 0, false},
        {"nocolon", "", 0, false},
        {"home:70\r", "home", 70, true},
    };
    for (const Case& c : cases) {
        std::string ssid;
        // The outputs are compared only when parsing succeeds, so their values on failure are not
        // fixed.
        int signal = -1;
        EXPECT_EQ(nmcli_parse_ssid_signal(c.line, ssid, signal), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(ssid, c.ssid) << c.line;
            EXPECT_EQ(signal, c.signal) << c.line;
        }
    }
}

TEST(NmcliParse, ScanKeepsTheStrongestPerSsidSortedAndCapped) {
    // "a" appears twice; its stronger signal of 70 is kept.
    const std::vector<std::string> lines = {"a:40", "b:90", "a:70", "c:70", "d:10", "e:99"};
    const auto all = nmcli_parse_scan(lines, 63, 100);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].ssid, "e");
    EXPECT_EQ(all[1].ssid, "b");
    EXPECT_EQ(all[2].ssid, "a");  // equal signals keep first-seen order
    EXPECT_EQ(all[2].signal, 70);
    EXPECT_EQ(all[3].ssid, "c");
    // With a cap of 2, only the first two distinct SSIDs seen, "a" and "b", are kept, then sorted
    // by signal.
    const auto capped = nmcli_parse_scan(lines, 63, 2);
    ASSERT_EQ(capped.size(), 2u);  // "a" and "b": later new SSIDs are ignored
    EXPECT_EQ(capped[0].ssid, "b");
    EXPECT_EQ(capped[1].ssid, "a");
}

TEST(NmcliParse, ListingsUnescapeNamesAndSkipOtherTypes) {
    // The active SSID comes from the line whose first field is "yes", unescaped.
    EXPECT_EQ(nmcli_parse_active_ssid({"no:other", "yes:My\\:Net"}), "My:Net");
    EXPECT_EQ(nmcli_parse_active_ssid({"yes:", "no:x"}), "");
    // Only WiFi types are listed; the duplicate "w" and the empty name are dropped.
    EXPECT_EQ(nmcli_parse_wifi_names({"My\\:Net:802-11-wireless", "eth:ethernet", "w:wifi", "w:wifi", ":wifi"}),
              (std::vector<std::string>{"My:Net", "w"}));
    // 1 when the named wireless profile has a device, 0 when its device field is empty, -1 when no
    // wireless line carries the name.
    EXPECT_EQ(nmcli_profile_active({"a::802-11-wireless", "b:wlan0:802-11-wireless"}, "b"), 1);
    EXPECT_EQ(nmcli_profile_active({"a::802-11-wireless"}, "a"), 0);
    EXPECT_EQ(nmcli_profile_active({"a:eth0:ethernet"}, "a"), -1);
    // "--" stands for no connection and gives an empty name.
    EXPECT_EQ(nmcli_parse_device_connection({"GENERAL.CONNECTION:--"}), "");
    EXPECT_EQ(nmcli_parse_device_connection({"GENERAL.CONNECTION:My\\:Net"}), "My:Net");
    EXPECT_EQ(nmcli_parse_device_connection({}), "");
}

TEST(NmcliParse, KeyfileTypeNameAndPassword) {
    // The CRLF line end is handled, and "ssid=x-psk=no" does not count as a psk line: the key must
    // start the line.
    const keyfile_info_t k = keyfile_parse("[connection]\nid=cafe\r\ntype=wifi\n[wifi]\nssid=x-psk=no\npsk=yes-this\n");
    EXPECT_TRUE(k.wifi);
    EXPECT_EQ(k.id, "cafe");
    EXPECT_EQ(k.psk, "yes-this");
    EXPECT_FALSE(keyfile_parse("id=eth\ntype=ethernet\n").wifi);
    EXPECT_TRUE(keyfile_parse("type=802-11-wireless\n").wifi);
    // The id is cut to 63 bytes.
    EXPECT_EQ(keyfile_parse("id=" + std::string(80, 'n') + "\n").id.size(), 63u);
    // has_psk stays false without a psk line.
    EXPECT_FALSE(keyfile_parse("id=a\n").has_psk);
}

TEST(NmcliParse, CutKeepsWholeUtf8Characters) {
    // The last three bytes form one UTF-8 character; a 4-byte limit would split it, so it is
    // dropped whole.
    EXPECT_EQ(cut_utf8("ab\xe4\xb8\xad", 4), "ab");
    EXPECT_EQ(cut_utf8("abc", 3), "abc");
}

}  // namespace
