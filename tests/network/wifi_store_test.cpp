// The saved WiFi store against the stateful fake nmcli: credential rules,
// the saved list, the limit, deletes that must hit only their own profile,
// and the short delete/save windows under a manual clock.
#include "network/wifi_store.h"

#include <atomic>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/stop.h"
#include "network/network_fixture.h"

namespace {

using WifiStoreTest = NetworkTest;

TEST(WifiCredentialRules, LengthAndTheSixCharacters) {
    // b63 sits at the byte limit and b64 one byte past it, and both are tried as the name and as
    // the password.
    const std::string b63(63, 'a');
    const std::string b64(64, 'a');
    struct Case {
        std::string ssid, password;
        int rc;
    } cases[] = {
        {"home", "secret12", 0},
        {b63, b63, 0},
        {b64, "secret12", -1},
        {"home", b64, -1},
        {"", "secret12", -1},
        {"home", "", -1},
        {"it's home 5G", "with space", 0},
        {std::string(21, '\xe4'), "pw", 0},  // 63 bytes of UTF-8 lead bytes count as bytes
        {"a\"b", "pw", -1}, {"a`b", "pw", -1}, {"a$b", "pw", -1},
        {"a|b", "pw", -1},  {"a;b", "pw", -1}, {"a\\b", "pw", -1},
        {"home", "p\"w", -1}, {"home", "p`w", -1}, {"home", "p$w", -1},
        {"home", "p|w", -1},  {"home", "p;w", -1}, {"home", "p\\w", -1},
        {"--help", "secret12", -1}, {"-home", "secret12", -1}, {"home", "--ask", -1},
        {"a-b", "pass-word", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate_wifi_credentials(c.ssid, c.password), c.rc) << c.ssid << " / " << c.password;
    EXPECT_EQ(validate_wifi_ssid(b63), 0);
    EXPECT_EQ(validate_wifi_ssid(b64), -1);
    EXPECT_EQ(validate_wifi_ssid("a;b"), -1);
}

// Two keyfiles for alpha, stamped 1000 and 900, must fold into one entry that keeps 900. A
// connection listed only in the fake's state must still appear, after all keyfile profiles and
// with stamp 0.
TEST_F(WifiStoreTest, SavedListPutsDiskProfilesFirstAndKeepsTheOldestStamp) {
    profiles = {{"alpha", "pw-alpha-1", 1000, "", ""}, {"alpha", "pw-alpha-2", 900, "", "alpha-1.nmconnection"},
                {"beta", "pw-beta-12", 2000, "", ""}};
    save_state();
    // A profile NetworkManager knows but whose keyfile lies elsewhere.
    JsonPtr s = state();
    // The fake's state is read back and one connection is appended by hand, so it exists in the
    // connections list without any keyfile written for it.
    cJSON* extra = cJSON_CreateObject();
    cJSON_AddStringToObject(extra, "name", "gamma");
    cJSON_AddStringToObject(extra, "uuid", "u-gamma");
    cJSON_AddStringToObject(extra, "ssid", "gamma");
    cJSON_AddStringToObject(extra, "psk", "");
    cJSON_AddStringToObject(extra, "file", "kept-elsewhere");  // no keyfile in the folder
    cJSON_AddItemToArray(cJSON_GetObjectItem(s.get(), "connections"), extra);
    testsupport::write_file(state_path(), json_print(s.get()));

    const std::vector<saved_wifi_t> list = collect_saved_wifi_entries();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].name, "gamma");  // known only to NetworkManager: after every disk profile
    EXPECT_EQ(list[2].stamp_s, 0);
    for (const saved_wifi_t& e : list) {
        if (e.name == "alpha") {
            EXPECT_EQ(e.stamp_s, 900);  // the older of its two files
        }
        if (e.name == "beta") {
            EXPECT_EQ(e.stamp_s, 2000);
        }
    }
    EXPECT_EQ(count_non_default_saved_wifi(), 3);
}

TEST_F(WifiStoreTest, StoredPasswordComesFromThePskLineOnly) {
    // An SSID holding "psk=" must not be read as the password.
    profiles = {{"cafe-psk=evil", "real-secret", 0, "", ""}};
    save_state();
    std::string psk;
    // The name itself contains psk=, so a reader that matched that text anywhere on a line would
    // return part of the name; the expected value is the one on the password line.
    ASSERT_EQ(read_wifi_psk_from_profile("cafe-psk=evil", psk), 0);
    EXPECT_EQ(psk, "real-secret");
    EXPECT_EQ(read_wifi_psk_from_profile("nobody", psk), -1);
}

TEST_F(WifiStoreTest, SaveCreatesUpdatesAndKeepsPasswords) {
    // The sequence is create, then update, then an empty-password save that keeps the stored
    // secret; the apostrophe and the space in the name are not among the refused characters.
    ASSERT_EQ(orange_pi_save_wifi("it's home", "first-pass"), 0);
    EXPECT_EQ(psk_of("it's home"), "first-pass");
    EXPECT_TRUE(keyfile_exists("it's home.nmconnection"));
    ASSERT_EQ(orange_pi_save_wifi("it's home", "second-pass"), 0);
    EXPECT_EQ(psk_of("it's home"), "second-pass");
    ASSERT_EQ(orange_pi_save_wifi("it's home", ""), 0);  // empty: the stored one stays
    EXPECT_EQ(psk_of("it's home"), "second-pass");
    EXPECT_EQ(orange_pi_save_wifi("new-net", ""), -1);  // nothing to keep or restore
    EXPECT_EQ(orange_pi_save_wifi("semi;colon", "password1"), -1);
    EXPECT_EQ(saved_names(), std::vector<std::string>{"it's home"});
    // The value reached nmcli as one argument, unchanged.
    bool seen = false;
    // seen is reassigned on every connection add call, so it ends as the verdict for the last one:
    // its seventh argument must be the name exactly as given.
    for (const auto& c : calls("nmcli"))
        if (c.size() > 4 && c[1] == "connection" && c[2] == "add") seen = c[6] == "it's home";
    EXPECT_TRUE(seen);
}

// Worked case: with limit 3, the three profiles other than morva already fill the store, so saving
// n4 must evict one. morva is exempt and n1 is in use, which leaves n2 and n3, both stamped 300;
// the one listed first goes.
TEST_F(WifiStoreTest, LimitEvictsTheOldestUnusedAndNeverTheFactoryNetwork) {
    Settings s = settings();
    s.wifi_saved_limit = 3;
    settings_replace(s);
    // The factory network is the oldest; "n1" is older than the rest but in use;
    // "n2" and "n3" tie, so list order decides.
    profiles = {{"morva", "50937261", 100, "", ""}, {"n1", "password1", 200, "", ""},
                {"n2", "password2", 300, "", ""}, {"n3", "password3", 300, "", ""}};
    visible = {{"n1", 80, ""}};
    active = "n1";
    save_state();
    // The tie is broken by the order collect_saved_wifi_entries returns, so the expected victim is
    // read from that list instead of being fixed by name.
    const std::vector<saved_wifi_t> before = collect_saved_wifi_entries();
    std::string first_of_tie;
    for (const saved_wifi_t& e : before)
        if (first_of_tie.empty() && (e.name == "n2" || e.name == "n3")) first_of_tie = e.name;

    ASSERT_EQ(orange_pi_save_wifi("n4", "password4"), 0);
    std::vector<std::string> names = saved_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), first_of_tie), 0) << "the earlier of two equal stamps goes";
    EXPECT_EQ(std::count(names.begin(), names.end(), "morva"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "n1"), 1);
    EXPECT_EQ(count_non_default_saved_wifi(), 3);

    // Updating an existing profile never evicts.
    ASSERT_EQ(orange_pi_save_wifi("n4", "password5"), 0);
    EXPECT_EQ(count_non_default_saved_wifi(), 3);
}

// With limit 1 and n1 saved and active, adding n2 needs an eviction, but the only candidate is in
// use, so the save fails and n1 stays alone.
TEST_F(WifiStoreTest, LimitFailsWhenEveryCandidateIsInUse) {
    Settings s = settings();
    s.wifi_saved_limit = 1;
    settings_replace(s);
    profiles = {{"n1", "password1", 200, "", ""}};
    visible = {{"n1", 80, ""}};
    active = "n1";
    save_state();
    EXPECT_EQ(orange_pi_save_wifi("n2", "password2"), -1);
    EXPECT_EQ(saved_names(), std::vector<std::string>{"n1"});
}

TEST_F(WifiStoreTest, DeleteHitsOnlyItsOwnProfile) {
    // "Net" is a prefix of the others' names; "evil" is named like the
    // factory profile's UUID, which a bare nmcli argument would match first.
    profiles = {{"morva", "50937261", 0, "11111111-2222-4333-8444-555555555555", ""},
                {"Net", "password1", 0, "", ""},
                {"Net-2", "password2", 0, "", ""},
                {"Net.5G", "password3", 0, "", ""}};
    save_state();
    // Only the exact name is deleted: Net-2 and Net.5G both begin with Net and must keep their
    // profiles and keyfiles.
    EXPECT_EQ(device_wifi_delete_saved_profile("Net"), 0);
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"morva", "Net-2", "Net.5G"}));
    EXPECT_TRUE(keyfile_exists("Net-2.nmconnection"));
    EXPECT_TRUE(keyfile_exists("Net.5G.nmconnection"));
    EXPECT_FALSE(keyfile_exists("Net.nmconnection"));

    const std::string uuid = "11111111-2222-4333-8444-555555555555";
    // A WiFi network named after morva's UUID is saved as its own profile and leaves morva's
    // password untouched.
    ASSERT_EQ(orange_pi_save_wifi(uuid, "attacker-pw"), 0);
    EXPECT_EQ(psk_of("morva"), "50937261");
    EXPECT_EQ(psk_of(uuid), "attacker-pw");
    EXPECT_EQ(device_wifi_delete_saved_profile(uuid), 0);
    EXPECT_EQ(psk_of("morva"), "50937261");
    // The return codes are -2 for the protected morva profile and -1 for an empty or unknown name.
    EXPECT_EQ(device_wifi_delete_saved_profile("morva"), -2);
    EXPECT_EQ(device_wifi_delete_saved_profile(""), -1);
    EXPECT_EQ(device_wifi_delete_saved_profile("absent"), -1);
}

// Delete refuses the ethernet and gsm profiles with -1, the same code an unknown name gets. For
// Office it removes only the WiFi keyfile, while the wired profile of the same name stays.
TEST_F(WifiStoreTest, DeleteAndEvictionLeaveProfilesOfOtherTypesAlone) {
    // A wired profile, a cellular one and a WiFi profile that shares its
    // name with a wired one; only WiFi profiles may go.
    profiles = {{"Wired connection 1", "", 100, "", "", "802-3-ethernet"},
                {"mobile", "", 100, "", "", "gsm"},
                {"Office", "", 100, "", "Office-wired.nmconnection", "802-3-ethernet"},
                {"Office", "password1", 500, "", ""}};
    save_state();
    struct Case {
        std::string name;
        int rc;
    } cases[] = {{"Wired connection 1", -1}, {"mobile", -1}, {"Office", 0}};
    for (const Case& c : cases) EXPECT_EQ(device_wifi_delete_saved_profile(c.name), c.rc) << c.name;
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"Wired connection 1", "mobile", "Office"}));
    EXPECT_TRUE(keyfile_exists("Wired connection 1.nmconnection"));
    EXPECT_TRUE(keyfile_exists("Office-wired.nmconnection"));
    EXPECT_FALSE(keyfile_exists("Office.nmconnection"));

    // A full store evicts its oldest WiFi profile, never the older wired ones.
    Settings s = settings();
    s.wifi_saved_limit = 1;
    settings_replace(s);
    // Worked case: once the Office WiFi profile is gone, no WiFi profile remains, so first fills
    // the limit of 1. Saving second then evicts first, even though the wired and gsm profiles,
    // stamped 100, are older.
    ASSERT_EQ(orange_pi_save_wifi("first", "password1"), 0);
    ASSERT_EQ(orange_pi_save_wifi("second", "password2"), 0);
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"Wired connection 1", "mobile", "Office", "second"}));
}

// The visible list offers both option-like names, including one with the password --ask, so a
// refusal cannot come from the network being absent. Every entry point must return -1, and no
// recorded nmcli argument after the program name may equal any of the four strings.
TEST_F(WifiStoreTest, NamesAndPasswordsThatLookLikeOptionsNeverReachNmcli) {
    visible = {{"--help", 80, ""}, {"-home", 80, "--ask"}};
    save_state();
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"save", [] { return orange_pi_save_wifi("--help", "password1"); }},
        {"save password", [] { return orange_pi_save_wifi("home", "--show-secrets"); }},
        {"connect", [] { return orange_pi_connect_wifi("--help", ""); }},
        {"QR join", [] { return wifi_connect_unchecked("--help", "password1"); }},
        {"QR password", [] { return wifi_connect_unchecked("-home", "--ask"); }},
        {"activate", [] { return wifi_activate_profile("--help"); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), -1) << c.what;
    for (const auto& call : calls("nmcli"))
        for (size_t i = 1; i < call.size(); ++i)
            EXPECT_TRUE(call[i] != "--help" && call[i] != "-home" && call[i] != "--ask" && call[i] != "--show-secrets")
                << call[i];
    EXPECT_TRUE(saved_names().empty());
}

TEST_F(WifiStoreTest, DeleteOfTheNetworkInUseIsRefused) {
    profiles = {{"home", "password1", 0, "", ""}};
    visible = {{"home", 70, ""}};
    active = "home";
    save_state();
    EXPECT_EQ(device_wifi_delete_saved_profile("home"), -3);
    EXPECT_EQ(saved_names(), std::vector<std::string>{"home"});
}

TEST_F(WifiStoreTest, ALateDeleteIsDroppedWithinFiveSecondsOfASave) {
    ManualClock clock;
    ScopedClock scoped(clock);
    struct Case {
        int64_t save_age_s;  // save requested this long before the delete's own 2 s wait ends
        bool dropped;
    } cases[] = {{0, true}, {5, true}, {6, false}};
    for (const Case& c : cases) {
        profiles = {{"home", "password1", 0, "", ""}};
        save_state();
        wifi_record_save_request("home");
        // The clock moves save_age_s - 2 s here and 2 s more inside the worker, so the save is
        // save_age_s old at the check. 5 gives 3 + 2 = 5 and is dropped; 6 gives 4 + 2 = 6 and
        // deletes. For 0 the clock first moves back 2 s.
        clock.advance_us((c.save_age_s - 2) * 1000000);  // the worker's own 2 s wait follows
        const WifiDeleteOutcome out = wifi_delete_worker("home");
        EXPECT_EQ(out == WifiDeleteOutcome::kDropped, c.dropped) << c.save_age_s;
        EXPECT_EQ(saved_names().size(), c.dropped ? 1u : 0u) << c.save_age_s;
        // Ten seconds puts this case's guard outside its window before the next case records a new
        // one.
        clock.advance_us(10 * 1000000);
    }
}

// Eight networks' saves are remembered; a ninth takes the slot of the
// oldest, so only that network's late delete is no longer dropped.
TEST_F(WifiStoreTest, ANinthSaveRequestReplacesTheOldestGuard) {
    // Trace: n1 is recorded at 0 s, n2 to n8 at 1 s, and n9 at 2 s, taking n1's slot. The n1
    // delete waits until 4 s and finds no guard. The n2 delete waits until 6 s and finds its guard
    // 5 s old, so it is dropped.
    ManualClock clock;
    ScopedClock scoped(clock);
    profiles = {{"n1", "password1", 0, "", ""}, {"n2", "password2", 0, "", ""}};
    save_state();
    wifi_record_save_request("n1");
    clock.advance_us(1000000);
    for (int i = 2; i <= 8; ++i) wifi_record_save_request("n" + std::to_string(i));
    clock.advance_us(1000000);
    wifi_record_save_request("n9");
    EXPECT_EQ(wifi_delete_worker("n1"), WifiDeleteOutcome::kDeleted) << "its guard was the oldest";
    EXPECT_EQ(wifi_delete_worker("n2"), WifiDeleteOutcome::kDropped) << "saved 5 s before the check";
    EXPECT_EQ(saved_names(), std::vector<std::string>{"n2"});
    clock.advance_us(100 * 1000000);
}

// A deleted profile's password is kept for 60 s. An empty-password save at 0 or 60 s restores
// old-secret; at 61 s it returns -1 and no password is stored.
TEST_F(WifiStoreTest, ADeletedPasswordIsRestoredWithinAMinuteOnly) {
    ManualClock clock;
    ScopedClock scoped(clock);
    struct Case {
        int64_t after_s;
        int rc;
    } cases[] = {{0, 0}, {60, 0}, {61, -1}};
    for (const Case& c : cases) {
        profiles = {{"home", "old-secret", 0, "", ""}};
        save_state();
        ASSERT_EQ(wifi_delete_worker("home"), WifiDeleteOutcome::kDeleted);
        clock.advance_us(c.after_s * 1000000);
        EXPECT_EQ(orange_pi_save_wifi("home", ""), c.rc) << c.after_s;
        EXPECT_EQ(psk_of("home"), c.rc == 0 ? "old-secret" : "<none>") << c.after_s;
        clock.advance_us(100 * 1000000);
    }
    // Swept when its minute is over even when nothing asks for it again.
    profiles = {{"home", "old-secret", 0, "", ""}};
    save_state();
    ASSERT_EQ(wifi_delete_worker("home"), WifiDeleteOutcome::kDeleted);
    clock.advance_us(61 * 1000000);
    wifi_forget_expired_credentials();
    // After the sweep the wall clock is put back to 0, and the restore still fails, so the entry
    // was removed by the sweep rather than only judged too old.
    clock.jump_wall_ms(0);
    EXPECT_EQ(orange_pi_save_wifi("home", ""), -1);
}

// Limit 2 with n1 saved: each save alone would fit or evict n1, but two saves run together must
// see each other. So both succeed, and exactly one eviction leaves two profiles.
TEST_F(WifiStoreTest, TwoSavesAtOnceCannotBothPassTheLimit) {
    Settings s = settings();
    s.wifi_saved_limit = 2;
    settings_replace(s);
    profiles = {{"n1", "password1", 100, "", ""}};
    save_state();
    std::atomic<int> ok{0};
    std::thread a([&] { ok += orange_pi_save_wifi("n2", "password2") == 0; });
    std::thread b([&] { ok += orange_pi_save_wifi("n3", "password3") == 0; });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(saved_names().size(), 2u);  // one of them evicted the oldest
}

TEST_F(WifiStoreTest, AppQueriesListSwitchAndDelete) {
    profiles = {{"morva", "", 0, "", ""}, {"home", "home-secret", 0, "", ""}};
    visible = {{"home", 70, "home-secret"}, {"morva", 40, ""}};
    save_state();
    // morva is stored with no password and is listed as protected with an empty one, while home
    // carries its stored password. No profile is active yet, so neither entry is marked active.
    JsonPtr list = app_wifi_list_query();
    ASSERT_EQ(cJSON_GetArraySize(list.get()), 2);
    for (int i = 0; i < 2; ++i) {
        const cJSON* e = cJSON_GetArrayItem(list.get(), i);
        const std::string name = json_get_string(e, "ssid");
        EXPECT_EQ(std::string(json_get_string(e, "password")), name == "morva" ? "" : "home-secret");
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(e, "protected")), name == "morva");
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(e, "active")));
    }
    EXPECT_EQ(app_wifi_check_saved("home"), 0);
    EXPECT_EQ(app_wifi_check_saved("other"), -1);
    EXPECT_EQ(app_wifi_switch("home"), 0);
    EXPECT_EQ(active_now(), "home");
    EXPECT_EQ(app_wifi_switch("other"), -1);
    // The app codes differ from the device delete: morva gives -2 as before, but a network in use
    // gives -1, not -3.
    EXPECT_EQ(app_wifi_delete("morva"), -2);
    EXPECT_EQ(app_wifi_delete("home"), -1);  // in use
}

}  // namespace
