// The browser video page with a real browser: Debian's Chromium behind a
// "chromium-browser" wrapper, on a virtual display (Xvfb with a small window
// manager, which xdotool's window activation needs), opening a local HTTPS
// stream page that counts its loads. Runs only inside the private namespaces
// of the test run (VA_TEST_NETNS=1), where pkill reaches nothing else.
//
// All cases run in one test, in order, on one desktop: they share the
// supervisor thread and the browser it keeps alive, and browsers of two
// parallel tests would stop each other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/message_table.h"
#include "core/command_runner.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "messaging/dispatch.h"
#include "streaming/browser.h"
#include "streaming/video_supervisor.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

constexpr const char* kNumber = "12010100000001";

using testsupport::wait_until;

std::string current_user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

class BrowserDesktop {
public:
    BrowserDesktop() {
        const std::string cert = dir_ / "cert.pem";
        const std::string key = dir_ / "key.pem";
        check(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                           "subjectAltName=IP:127.0.0.1"}));
        // The page's key is pinned in the wrapper, which is how the browser trusts this run's certificate.
        const CommandResult spki = run_command(
            {"sh", "-c",
             "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
             "openssl dgst -sha256 -binary | base64",
             cert});
        check(spki);
        page_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"python3", std::string(VA_SOURCE_DIR) + "/tests/scenario/stream_page.py", cert, key,
                                     dir_ / "port", dir_ / "counts.json"},
            dir_ / "page.log");
        wait_until([&] { return !testsupport::read_file(dir_ / "port").empty(); }, 10s);
        port_ = testsupport::read_file(dir_ / "port");

        testsupport::make_dirs(dir_ / "screen");
        xvfb_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"sh", "-c",
                                     "exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -fbdir \"$0\" 3>\"$1\"",
                                     dir_ / "screen", dir_ / "display"},
            dir_ / "xvfb.log");
        wait_until([&] { return testsupport::read_file(dir_ / "display").find('\n') != std::string::npos; }, 10s);
        std::string number = testsupport::read_file(dir_ / "display");
        display_ = ":" + number.substr(0, number.find('\n'));
        testsupport::ScopedEnv for_wm("DISPLAY", display_.c_str());
        wm_ = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{"openbox"}, dir_ / "wm.log");

        // Named as on the board (the recognition rule looks for that name); the
        // binary is reached through a link of another name so that a plain
        // "pkill chromium" from another test's agent cannot stop it.
        testsupport::make_dirs(dir_ / "bin");
        EXPECT_EQ(::symlink("/usr/lib/chromium/chromium", (dir_ / "bin/cr-test").c_str()), 0);
        testsupport::write_file(
            dir_ / "bin/chromium-browser",
            "#!/bin/bash\n"
            "dir=$(dirname \"$0\")\n"
            "# A browser that never comes up, for the launch-failure case.\n"
            "[ -f \"$dir/hang\" ] && exec -a hung-browser sleep 8\n"
            "exec -a chromium-browser \"$dir/cr-test\" --no-sandbox --user-data-dir=\"$dir/profile\" "
            "--class=chromium-browser --no-first-run --no-default-browser-check --disable-gpu "
            "--disable-dev-shm-usage --password-store=basic --disable-features=Translate "
            "--ignore-certificate-errors-spki-list=" +
                spki.first_line() + " \"$@\"\n",
            0755);
    }
    ~BrowserDesktop() { run_command({"pkill", "-9", "-f", "^chromium-browser --no-sandbox"}); }

    std::string page(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
    int loads(const std::string& path) const {
        JsonPtr counts = json_parse(testsupport::read_file(dir_ / "counts.json"));
        int n = 0;
        return json_get_int(counts.get(), path.c_str(), n) ? n : 0;
    }
    // The load count once it has not changed for 2 s (at most 15 s): reloads
    // asked for have all arrived.
    int settled_loads(const std::string& path) const {
        int last = loads(path);
        auto quiet_since = std::chrono::steady_clock::now();
        const auto deadline = quiet_since + 15s;
        while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - quiet_since < 2s) {
            std::this_thread::sleep_for(100ms);
            const int now = loads(path);
            if (now != last) {
                last = now;
                quiet_since = std::chrono::steady_clock::now();
            }
        }
        return last;
    }
    const std::string& display() const { return display_; }
    std::string bin() const { return dir_ / "bin"; }
    void hang(bool on) const {
        if (on) {
            testsupport::write_file(dir_ / "bin/hang", "");
        } else {
            ::unlink((dir_ / "bin/hang").c_str());
        }
    }

private:
    static void check(const CommandResult& r) { ASSERT_EQ(r.status, 0) << r.error; }
    testsupport::TempDir dir_;
    std::string port_;
    std::string display_;
    std::unique_ptr<testsupport::BackgroundProcess> page_, xvfb_, wm_;
};

bool video_always_allowed() { return true; }

void kill_browser() { run_command({"pkill", "-9", "-f", "^chromium-browser --no-sandbox"}); }

void send_2012() {
    const std::string envelope = R"({"head":{"message_type":2012},"body":{}})";
    dispatch_envelope_text(envelope.data(), envelope.size());
}

TEST(BrowserOnVirtualDisplay, LaunchRecogniseRefreshRelaunchSwitch) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
    testsupport::LoggedBoardRoot board;
    BrowserDesktop desktop;
    Settings s;
    s.display = desktop.display();
    s.xauthority = "/nonexistent/.Xauthority";
    s.desktop_user = current_user();
    ASSERT_EQ(board.open(s), 0);
    testsupport::make_dirs(board.root() / "tmp");
    testsupport::ScopedEnv path("PATH", (desktop.bin() + ":/usr/local/bin:/usr/bin:/bin").c_str());
    dispatch_install(message_table(), message_table_size());
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    const std::string base = desktop.page("/stream?dev=");
    const std::string page = std::string("/stream?dev=") + kNumber;
    browser_configure(base, kNumber);

    video_supervisor_config_t config;
    config.companion_path = "/nonexistent/relaycam";
    config.webrtc_mode = "relaycam";  // selected, but no executable: the browser path
    config.video_allowed = video_always_allowed;
    // Ends the supervisor however the test ends (a failed assertion returns early).
    struct Supervisor {
        std::thread thread;
        ~Supervisor() {
            stop_request();
            if (thread.joinable()) thread.join();
            browser_stop();
            stop_rearm();
            dispatch_install(nullptr, 0);
        }
    } supervisor{std::thread([&] { video_supervisor_run(config); })};

    // Automatic launch: base address + device number, recognised.
    ASSERT_TRUE(wait_until([&] { return desktop.loads(page) >= 1; }, 30s)) << log();
    EXPECT_THAT(log(), HasSubstr("browser_launch_chromium: " + base + kNumber));
    ASSERT_TRUE(wait_until([&] { return is_browser_running(); }, 5s));
    std::string shown;
    EXPECT_EQ(browser_get_stream_url_info(shown), 0);
    EXPECT_EQ(shown, base + kNumber);

    // A 2012 reloads the page (a reload key goes to each of its windows); a
    // second within 20 s sends no keys.
    const int first_loads = desktop.loads(page);
    send_2012();
    ASSERT_TRUE(wait_until([&] { return desktop.loads(page) > first_loads; }, 15s)) << log();
    ASSERT_TRUE(wait_until([&] { return log().find("refresh_cam outcome=OK windows=") != std::string::npos; }, 15s));
    send_2012();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(testsupport::count_of(log(), "refresh_cam outcome=PENDING"), 1);
    EXPECT_EQ(testsupport::count_of(log(), "refresh_cam(async worker): start"), 1);
    const int refreshed_loads = desktop.settled_loads(page);

    // Killing the browser: the supervisor opens the page again.
    kill_browser();
    ASSERT_TRUE(wait_until([&] { return desktop.loads(page) > refreshed_loads; }, 20s)) << log();
    EXPECT_GE(testsupport::count_of(log(), "open cam (Chromium fallback)"), 2);

    // A switch to an address ending in "=" opens it with the number once, and
    // a later relaunch opens the same page (not the number twice).
    const std::string other = desktop.page("/other?dev=");
    const std::string other_page = std::string("/other?dev=") + kNumber;
    std::string opened;
    ASSERT_EQ(browser_switch_stream_url(other, &opened), 0) << log();
    EXPECT_EQ(opened, other + kNumber);
    ASSERT_TRUE(wait_until([&] { return desktop.loads(other_page) >= 1; }, 15s)) << log();
    kill_browser();
    ASSERT_TRUE(wait_until([&] { return desktop.loads(other_page) >= 2; }, 20s)) << log();
    EXPECT_EQ(desktop.loads(other_page + kNumber), 0);
    EXPECT_THAT(log(), Not(HasSubstr(std::string(kNumber) + kNumber)));

    // Addresses that could become browser switches or local files are refused
    // and the browser stays on its page.
    for (const char* bad : {"--renderer-cmd-prefix=/bin/sh", "-", "file:///etc/passwd"})
        EXPECT_EQ(browser_switch_stream_url(bad), -1) << bad;
    EXPECT_TRUE(is_browser_running());

    // A browser that never shows: the failure lines, then nothing for 5 s.
    desktop.hang(true);
    const size_t before = log().size();
    kill_browser();
    ASSERT_TRUE(wait_until([&] { return log().find("continuous fail:1,", before) != std::string::npos; }, 20s)) << log();
    const std::string failure = log().substr(before);
    EXPECT_THAT(failure, HasSubstr("[ERROR] browser_launch_chromium: chromium not running after launch"));
    EXPECT_THAT(failure, HasSubstr("[WARN] chromium start fail, continuous fail:1, enter count:"));
    const size_t after_fail = log().size();
    desktop.hang(false);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(log().find("opencamsh enter count", after_fail), std::string::npos) << "relaunched within the back-off";
    ASSERT_TRUE(wait_until([&] { return log().find("chromium start recovered, previous continuous fail:1") !=
                                        std::string::npos; },
                           15s))
        << log();
}

}  // namespace
