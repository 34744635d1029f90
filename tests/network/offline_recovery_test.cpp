// Offline recovery under a manual clock: which saved networks are activated,
// in which order, how many per cycle, and the 40 s rhythm of the thread; the
// QR payload reader.
#include "network/offline_recovery.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/stop.h"
#include "network/network_fixture.h"
#include "network/network_hooks.h"

namespace {

using testing::ElementsAre;

std::mutex s_mutex;
std::vector<std::string> s_prompts;     // guarded by s_mutex
std::vector<int64_t> s_checks_us;       // monotonic time of each internet check
std::string s_state_path;
int s_prepared = 0;

void prompt_hook(const std::string& name) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_prompts.push_back(name);
}
void prepare_hook() { ++s_prepared; }

// Online when the fake NetworkManager's active network reaches the internet.
int internet_hook() {
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_checks_us.push_back(clock_get().monotonic_us());
    }
    JsonPtr s = json_parse(testsupport::read_file(s_state_path));
    const char* active = json_get_string(s.get(), "active");
    const cJSON* n = nullptr;
    cJSON_ArrayForEach(n, cJSON_GetObjectItem(s.get(), "internet")) {
        if (active != nullptr && std::string(active) == n->valuestring) return 1;
    }
    return 0;
}

class RecoveryTest : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        s_state_path = state_path();
        s_prompts.clear();
        s_checks_us.clear();
        s_prepared = 0;
        network_hooks_t h;
        h.has_internet = internet_hook;
        h.play_prompt = prompt_hook;
        h.prepare_offline_audio = prepare_hook;
        network_install_hooks(h);
    }
    void TearDown() override { network_install_hooks(network_hooks_t{}); }

    std::vector<std::string> activations() const {
        std::vector<std::string> names;
        for (const auto& c : calls("nmcli"))
            if (c.size() > 4 && c[1] == "connection" && c[2] == "up") names.push_back(c[4]);
        return names;
    }
    ManualClock clock_;
};

TEST_F(RecoveryTest, StrongestSavedVisibleFirstAndTheOneInUseLast) {
    ScopedClock use(clock_);
    profiles = {{"weak", "password1", 0, "", ""}, {"strong", "password2", 0, "", ""},
                {"My:Net", "password3", 0, "", ""}, {"away", "password4", 0, "", ""}};
    visible = {{"weak", 30, "password1"}, {"strong", 90, "password2"}, {"stranger", 99, ""}, {"My:Net", 60, "password3"}};
    active = "strong";  // associated, but no internet
    fail_up = {"My:Net"};
    save_state();
    EXPECT_EQ(device_wifi_connect_best_saved_visible(), 1);
    // "My:Net" (escaped by the scan) matched and was tried first, failed; "weak" came up.
    EXPECT_THAT(activations(), ElementsAre("My:Net", "weak"));
}

TEST_F(RecoveryTest, NothingToTry) {
    ScopedClock use(clock_);
    EXPECT_EQ(device_wifi_connect_best_saved_visible(), 0);  // nothing saved
    profiles = {{"away", "password4", 0, "", ""}};
    visible = {{"stranger", 99, ""}};
    save_state();
    EXPECT_EQ(device_wifi_connect_best_saved_visible(), 0);
    EXPECT_TRUE(activations().empty());
}

TEST_F(RecoveryTest, ACycleActivatesAtMostThreeNetworks) {
    ScopedClock use(clock_);
    profiles = {{"a", "password1", 0, "", ""}, {"b", "password2", 0, "", ""}, {"c", "password3", 0, "", ""},
                {"d", "password4", 0, "", ""}};
    visible = {{"a", 90, ""}, {"b", 80, ""}, {"c", 70, ""}, {"d", 60, ""}};
    save_state();
    const int64_t start = clock_.monotonic_us();
    EXPECT_EQ(run_offline_recovery_cycle(), 0);
    EXPECT_EQ(activations().size(), 3u);
    EXPECT_EQ(clock_.monotonic_us() - start, 3 * kActivationSettle_s * 1000000);
    EXPECT_THAT(s_prompts, ElementsAre("connectionFailed.mp3"));
}

TEST_F(RecoveryTest, ACycleEndsOnceTheInternetIsBack) {
    ScopedClock use(clock_);
    profiles = {{"dead", "password1", 0, "", ""}, {"good", "password2", 0, "", ""}};
    visible = {{"dead", 90, ""}, {"good", 50, ""}};
    internet = {"good"};
    save_state();
    EXPECT_EQ(run_offline_recovery_cycle(), 1);
    EXPECT_THAT(activations(), ElementsAre("dead", "good"));
    EXPECT_EQ(active_now(), "good");
    EXPECT_THAT(s_prompts, ElementsAre("connectionFailed.mp3", "connectionSuccessful.mp3"));
    EXPECT_EQ(s_prepared, 1);
}

TEST_F(RecoveryTest, TheThreadChecksEveryFortySeconds) {
    ScopedClock use(clock_);
    profiles = {{"a", "password1", 0, "", ""}};
    visible = {{"a", 90, ""}};
    save_state();
    stop_rearm();
    std::thread t(thread_wifi_offline_recovery);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            // A check at the start of a cycle, one after each activation.
            if (s_checks_us.size() >= 8) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop_request();
    t.join();
    stop_rearm();
    std::lock_guard<std::mutex> lock(s_mutex);
    // Each cycle: a check, then three activations of "a" each followed by a check.
    ASSERT_GE(s_checks_us.size(), 8u);
    EXPECT_EQ(s_checks_us[4] - s_checks_us[0], kRecoveryPeriod_s * 1000000);
}

// Offline with no camera: the fourth internet check (80 s in; the first two
// are the one before the loop and the loop's first) asks for the stop.
int offline_until_third_check() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_checks_us.push_back(clock_get().monotonic_us());
    if (s_checks_us.size() == 4) stop_request();
    return 0;
}

TEST_F(RecoveryTest, WithoutACameraTheBoardIsAnnouncedEveryFortySecondsAndKeepsTrying) {
    ScopedClock use(clock_);
    network_hooks_t h = network_hooks();
    h.has_internet = offline_until_third_check;
    network_install_hooks(h);
    stop_rearm();
    EXPECT_EQ(check_and_autoconfig_wifi(), -1);
    stop_rearm();
    // Pictures every 5 s from 0 to 80 s; the camera prompt at 0, 40 and 80 s;
    // an internet check and a recovery cycle every 40 s.
    EXPECT_EQ(calls("fswebcam").size(), 17u);
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(std::count(s_prompts.begin(), s_prompts.end(), "noCameraDetected.mp3"), 3);
    EXPECT_EQ(std::count(s_prompts.begin(), s_prompts.end(), "connectionFailed.mp3"), 3);
    ASSERT_EQ(s_checks_us.size(), 4u);
    EXPECT_EQ(s_checks_us[1], s_checks_us[0]);
    EXPECT_EQ(s_checks_us[2] - s_checks_us[1], kRecoveryPeriod_s * 1000000);
    EXPECT_EQ(s_checks_us[3] - s_checks_us[2], kRecoveryPeriod_s * 1000000);
    // The picture goes to the private folder, never a shared one.
    const std::vector<std::string> shot = calls("fswebcam").front();
    EXPECT_EQ(shot.back(), root("run/vehicle-agent/wifi_scan.jpg"));
    struct stat st {};
    ASSERT_EQ(stat(root("run/vehicle-agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecoveryTest, AnUnsafePictureFolderIsRefused) {
    Settings s = settings();
    s.qr_picture_dir = "/shared";
    settings_replace(s);
    testsupport::make_dirs(scratch("elsewhere"));
    ASSERT_EQ(symlink(scratch("elsewhere").c_str(), root("shared").c_str()), 0);
    EXPECT_EQ(qr_picture_path(), "");
    ASSERT_EQ(unlink(root("shared").c_str()), 0);
    testsupport::make_dirs(root("shared"));
    chmod(root("shared").c_str(), 0777);
    EXPECT_EQ(qr_picture_path(), root("shared/wifi_scan.jpg"));  // ours: made private again
    struct stat st {};
    ASSERT_EQ(stat(root("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(QrPayload, OnlyObjectsWithStringSsidAndPassword) {
    struct Case {
        std::string line;
        bool ok;
        std::string ssid, password;
    } cases[] = {
        {R"({"s":"home","p":"secret"})", true, "home", "secret"},
        {R"({"p":"","s":"open net","x":1})", true, "open net", ""},
        {R"J({"s":"My:Net;$(reboot)","p":"a\"b"})J", true, "My:Net;$(reboot)", "a\"b"},
        {R"({"s":"home"})", false, "", ""},
        {R"({"s":1,"p":"x"})", false, "", ""},
        {R"({"s":"","p":"x"})", false, "", ""},
        {R"(["home","secret"])", false, "", ""},
        {"WIFI:S:home;T:WPA;P:secret;;", false, "", ""},
        {R"({"s":")" + std::string(64, 'a') + R"(","p":"x"})", false, "", ""},
        {R"({"s":"a","p":")" + std::string(64, 'a') + R"("})", false, "", ""},
        {R"({"s":"a","p":")" + std::string(1100, 'a') + R"("})", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string ssid;
        std::string password;
        EXPECT_EQ(qr_parse_payload(c.line, ssid, password), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(ssid, c.ssid);
            EXPECT_EQ(password, c.password);
        }
    }
}

}  // namespace
