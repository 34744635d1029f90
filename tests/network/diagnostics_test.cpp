// Field diagnostics: the self-check with fake sound listings and a test /dev
// folder, the password and its guess limit, the log offer, and the log
// transfer over real TCP (framing, refused names, a stalled reader, a
// stranger's connection).
#include "network/diagnostics.h"

#include <gmock/gmock.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/mylog.h"
#include "network/config_agent.h"
#include "network/lan_access.h"
#include "network/lan_client.h"
#include "network/log_transfer.h"
#include "network/network_fixture.h"
#include "network/network_hooks.h"

namespace {

using testing::HasSubstr;

// Checks the diagnostics side of the LAN agent. DiagnosticsTest opens a board whose camera folder
// is /devtest, with fresh LAN ports. It resets the password guess counts and the LAN rate limit,
// starts the config agent, and each test talks to that agent through a LanClient over UDP. The
// sound listings come from fake arecord and aplay programs that environment variables drive, and
// kUsbMic and kCodec are the listing lines they print. Log transfers are opened either by a
// log_fetch request or directly by start_transfer, and their framed replies are read with
// read_length and read_exact.
constexpr const char* kUsbMic = "card 1: Device [USB Audio Device], device 0: USB Audio [USB Audio]";
constexpr const char* kCodec = "card 0: rockchiprk809 [rockchip,rk809-codec], device 0: dailink-multicodecs rk817-hifi-0";

class DiagnosticsTest : public NetworkTest {
protected:
    void SetUp() override {
        // lan_port_settings picks ports that were free a moment ago by binding to port 0 and
        // releasing. Only the camera folder is changed on top of them.
        Settings s = lan_port_settings();
        // The folder is taken under the board root, as the first test's root("devtest/") paths
        // show.
        s.video_dev_dir = "/devtest";
        open_board(s);
        // Guess counts and the LAN rate limit are state that outlives a test, so a previous test's
        // wrong guesses or requests would otherwise count against this one.
        diag_password_reset();
        lan_rate_reset();
        // A failure here stops the test before any request is sent to an agent that is not
        // running.
        ASSERT_EQ(wifi_config_agent_start(), 0);
    }
    void TearDown() override {
        wifi_config_agent_stop();
        // This ends a transfer that a test opened, whether through log_fetch or through
        // start_transfer.
        log_transfer_stop();
        // A default network_hooks_t clears any hooks a test installed.
        network_install_hooks(network_hooks_t{});
    }
    int port() const { return settings().lan_agent_udp_port; }
    std::string log_dir() const { return mylog_directory(); }

    // Sets both access and modification time to `mtime` seconds, so the order of the log offer,
    // newest first, follows the given times and not the order of writing.
    void write_log(const std::string& name, const std::string& content, long mtime) {
        const std::string path = log_dir() + "/" + name;
        testsupport::write_file(path, content);
        utimbuf t{mtime, mtime};
        utime(path.c_str(), &t);
    }

    // A log transfer listening on its port that takes connections from
    // `requester` only.
    void start_transfer(const char* requester_ip) {
        // The listener's ownership moves into the transfer at the start call below. An invalid
        // descriptor means the port could not be listened on.
        UniqueFd listener = log_transfer_listen(settings().log_transfer_tcp_port);
        ASSERT_TRUE(listener.valid());
        in_addr requester{};
        // inet_pton returns 1 only for a valid dotted address, so a typo in a test fails here.
        ASSERT_EQ(inet_pton(AF_INET, requester_ip, &requester), 1);
        ASSERT_EQ(log_transfer_start(std::move(listener), settings().log_transfer_tcp_port, requester, log_dir()), 0);
    }

    // A TCP client of the log port, from `source`.
    UniqueFd connect_logs(const char* source = "127.0.0.1") {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, source, &me.sin_addr);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&me), sizeof me);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(settings().log_transfer_tcp_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Up to 50 attempts 20 ms apart, about one second in all. On giving up, an invalid
        // UniqueFd is returned, which callers check with valid().
        for (int i = 0; i < 50; ++i) {
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return UniqueFd();
    }

    // Loops because recv may return fewer bytes than asked. Returns false on end of stream or
    // error, with `out` holding only what came.
    static bool read_exact(int fd, std::string& out, size_t n) {
        out.clear();
        char buf[4096];
        while (out.size() < n) {
            // The read size is capped at the bytes still missing, so it never consumes the start
            // of the next frame.
            const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    // Each reply frame starts with an 8-byte big-endian length. UINT64_MAX marks a short read and
    // never equals an expected length.
    static uint64_t read_length(int fd) {
        std::string be;
        if (!read_exact(fd, be, 8)) return UINT64_MAX;
        uint64_t v = 0;
        // Example: the bytes 00 00 00 00 00 00 27 10 give 0x2710 = 10000.
        for (unsigned char c : be) v = v << 8 | c;
        return v;
    }
};

TEST_F(DiagnosticsTest, DeviceCheckReportsWhatIsThere) {
    // Only digits after "video"; decoder and encoder nodes are no cameras.
    for (const char* node : {"videox", "video-dec0", "video"}) testsupport::write_file(root("devtest/") + node, "");
    // The capture listing has a header but no USB Audio line, so the microphone counts as not
    // detected.
    testsupport::ScopedEnv mic("FAKE_ARECORD_LIST", "**** List of CAPTURE Hardware Devices ****\\n");
    testsupport::ScopedEnv spk("FAKE_APLAY_LIST", (std::string("**** List ****\\n") + kCodec + "\\n").c_str());
    LanClient app(port());
    JsonPtr r = app.ask(R"({"cmd":"device_check"})");
    ASSERT_TRUE(r);
    // The whole reply is compared as text, so key order and spacing are fixed too. The browser
    // member reports no chromium process.
    EXPECT_EQ(app.last_text(),
              std::string(R"({"cmd":"device_check_response",)") +
                  R"("camera":{"detected":false,"name":"未检测到","message":"无可用 /dev/video* 设备"},)" +
                  R"("mic":{"detected":false,"name":"未检测到","message":"无 USB Audio 设备"},)" +
                  R"("speaker":{"detected":true,"name":"Audio Device","message":")" + kCodec + R"("},)" +
                  R"("browser":{"detected":false,"name":"未运行","message":"chromium 进程不存在"}})");

    // A node named video10 is enough for the camera to be detected, and its full path becomes the
    // message.
    testsupport::write_file(root("devtest/video10"), "");
    // While it lives, mic2 overrides the earlier mic value. The USB line with its leading spaces
    // is still recognised.
    testsupport::ScopedEnv mic2("FAKE_ARECORD_LIST", (std::string("  ") + kUsbMic + "\\n").c_str());
    r = app.ask(R"({"cmd":"device_check"})");
    const cJSON* cam = cJSON_GetObjectItem(r.get(), "camera");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cam, "detected")));
    EXPECT_EQ(std::string(json_get_string(cam, "message")), root("devtest/video10"));
    EXPECT_EQ(std::string(json_get_string(cJSON_GetObjectItem(r.get(), "mic"), "message")), kUsbMic);

    Settings s = settings();
    s.video_dev_dir = "/no-such-dev";
    // With a camera folder that does not exist, the reply differs from the empty-folder case: the
    // folder could not be opened at all.
    settings_replace(s);
    r = app.ask(R"({"cmd":"device_check"})");
    EXPECT_EQ(std::string(json_get_string(cJSON_GetObjectItem(r.get(), "camera"), "message")), "无法打开 /dev");
}

// "不可用" is for a sound program that cannot be started; one that runs and
// fails reports its exit status. The other member keeps working meanwhile.
TEST_F(DiagnosticsTest, SoundProgramsThatFailAreToldApartFromMissingOnes) {
    testsupport::ScopedEnv mic("FAKE_ARECORD_LIST", (std::string("  ") + kUsbMic + "\\n").c_str());
    testsupport::ScopedEnv spk("FAKE_APLAY_LIST", (std::string(kCodec) + "\\n").c_str());
    // A PATH holding only the fake arecord and what it runs: aplay cannot be started.
    const std::string only_arecord = scratch("only-arecord");
    testsupport::make_dirs(only_arecord);
    const std::string fakes = VA_FAKES_DIR;
    for (const std::string& target : {fakes + "/arecord", fakes + "/fake_common.sh", std::string("/bin/bash"),
                                      std::string("/usr/bin/basename")}) {
        // The link keeps the target's base name, e.g. VA_FAKES_DIR/arecord becomes
        // only_arecord/arecord.
        const std::string link = only_arecord + target.substr(target.rfind('/'));
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    }
    struct Case {
        const char* arecord_exit;  // "" = runs fine
        const char* aplay_exit;
        bool aplay_on_path;
        std::string mic, speaker;  // "name/message"
    } cases[] = {
        {"1", "", true, std::string("未知/arecord 执行失败 (退出码 1)"), std::string("Audio Device/") + kCodec},
        {"", "2", true, std::string("USB Audio/") + kUsbMic, "未知/aplay 执行失败 (退出码 2)"},
        {"", "", false, std::string("USB Audio/") + kUsbMic, "未知/aplay 不可用"},
    };
    LanClient app(port());
    for (const Case& c : cases) {
        // An empty exit value lets the fake succeed, as the Case comment says.
        testsupport::ScopedEnv rec_exit("FAKE_ARECORD_EXIT", c.arecord_exit);
        testsupport::ScopedEnv play_exit("FAKE_APLAY_EXIT", c.aplay_exit);
        // Optional so that PATH is replaced only in the case without aplay, and restored at the
        // end of that iteration.
        std::optional<testsupport::ScopedEnv> path;
        if (!c.aplay_on_path) path.emplace("PATH", only_arecord.c_str());
        JsonPtr r = app.ask(R"({"cmd":"device_check"})");
        ASSERT_TRUE(r);
        // Joins name and message with "/" in the same form as the Case strings.
        const auto member = [&r](const char* name) {
            const cJSON* o = cJSON_GetObjectItem(r.get(), name);
            return std::string(json_get_string(o, "name")) + "/" + json_get_string(o, "message");
        };
        // The streamed exit codes tell which case failed.
        EXPECT_EQ(member("mic"), c.mic) << c.arecord_exit << c.aplay_exit;
        EXPECT_EQ(member("speaker"), c.speaker) << c.arecord_exit << c.aplay_exit;
    }
}

TEST_F(DiagnosticsTest, BrowserControlWithoutABrowserFails) {
    LanClient app(port());
    app.ask(R"({"cmd":"browser_refresh"})");
    // With no chromium process, both browser commands fail with their own exact texts.
    EXPECT_EQ(app.last_text(), R"({"cmd":"browser_refresh_result","success":false,"message":"刷新失败，浏览器未运行"})");
    app.ask(R"({"cmd":"browser_reopen"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"browser_reopen_result","success":false,"message":"重开失败，浏览器未运行或无 URL"})");
}

TEST_F(DiagnosticsTest, WrongPasswordsAreRefusedAndGuessingIsLimited) {
    LanClient app(port());
    // A missing password, a non-string one and two strings that differ from the accepted one each
    // count as a wrong guess.
    for (const char* body : {R"({"cmd":"log_fetch"})", R"({"cmd":"log_fetch","password":7})",
                             R"({"cmd":"log_fetch","password":"wolk48"})", R"({"cmd":"log_fetch","password":"wolk4821"})"}) {
        app.ask(body);
        // A refusal carries tcpPort 0 and an empty file list, so no transfer is opened.
        EXPECT_EQ(app.last_text(), R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误"})") << body;
    }
    app.ask(R"({"cmd":"log_fetch","password":"nope"})");  // the fifth wrong guess of the minute
    // The sixth request of the minute is refused even with the right password, because it is not
    // checked.
    JsonPtr r = app.ask(R"({"cmd":"log_fetch","password":"wolk482"})");
    EXPECT_EQ(json_get_string(r.get(), "message"), std::string("密码错误")) << "guesses used up: refused unchecked";
    diag_password_reset();
    // After the reset, the right password opens the transfer on the configured log port.
    r = app.ask(R"({"cmd":"log_fetch","password":"wolk482"})");
    EXPECT_EQ(cJSON_GetObjectItem(r.get(), "tcpPort")->valueint, settings().log_transfer_tcp_port);
}

// A camera is a node named "video" followed by digits only, whatever the
// number of digits; each case is alone in its folder.
TEST(DiagCamera, VideoFollowedByDigitsOnly) {
    struct Case {
        const char* node;
        bool camera;
    };
    const Case cases[] = {
        {"video0", true},  {"video9", true},   {"video10", true},      {"video31", true},
        {"video", false},  {"videox", false},  {"video-dec0", false},  {"video1a", false},
        {"xvideo0", false}, {"media0", false}, {"video0enc0", false},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dev;
        testsupport::write_file(dev / c.node, "");
        std::string path;
        bool opened = false;
        // diag_find_camera returns whether a camera was found, fills `path` with it, and sets
        // `opened` when the folder could be read.
        EXPECT_EQ(diag_find_camera(dev.path(), path, opened), c.camera) << c.node;
        EXPECT_TRUE(opened);
        // On no camera, the path stays empty.
        EXPECT_EQ(path, c.camera ? std::string(dev / c.node) : std::string()) << c.node;
    }
}

// Five wrong guesses a minute per source address: the fifth guess may still
// be the right one, the sixth is refused unchecked, and once the minute of the
// first wrong guess is over the count starts again. Another address keeps its
// own guesses all along.
TEST(DiagPassword, FiveGuessesAMinutePerAddress) {
    testsupport::LoggedBoardRoot board;
    ASSERT_EQ(board.open(), 0);
    ManualClock clock(1700000000000, 1000000000);  // a monotonic clock that has run for a while, as on a board
    ScopedClock use(clock);
    in_addr stranger{};
    in_addr technician{};
    inet_pton(AF_INET, "192.168.1.66", &stranger);
    inet_pton(AF_INET, "192.168.1.20", &technician);
    diag_password_reset();
    // All guesses happen at one clock instant, so they fall in the same minute.
    for (int i = 0; i < kLogGuessesMax - 1; ++i) EXPECT_FALSE(diag_password_accepted(stranger, "wrong")) << i;
    EXPECT_TRUE(diag_password_accepted(stranger, "wolk482")) << "four wrong guesses leave the fifth";

    diag_password_reset();
    for (int i = 0; i < kLogGuessesMax; ++i) EXPECT_FALSE(diag_password_accepted(stranger, "wrong")) << i;
    EXPECT_FALSE(diag_password_accepted(stranger, "wolk482")) << "the guesses of the minute are used up";
    EXPECT_TRUE(diag_password_accepted(technician, "wolk482")) << "another address is not locked out";
    // 59 s after the wrong guesses is still inside their minute.
    clock.advance_us(59 * 1000000);
    EXPECT_FALSE(diag_password_accepted(stranger, "wolk482")) << "still the same minute";
    // The total is now 61 s, past the minute of the first wrong guess, so the count starts again.
    clock.advance_us(2 * 1000000);
    EXPECT_TRUE(diag_password_accepted(stranger, "wolk482")) << "a new minute";
    // Leaves no counts behind for later tests, since no fixture resets them here.
    diag_password_reset();
}

TEST(DiagLogNames, OnlyPlainNames) {
    // Letters, digits, dot, dash and underscore are accepted, up to 129 characters.
    for (const std::string& ok : {std::string("log_2026-12-15.log"), std::string("a"), std::string("A.b-c_d"),
                                  std::string(129, 'x')})
        EXPECT_TRUE(diag_log_name_acceptable(ok)) << ok;
    // An empty name, a slash, a space, a newline or 130 characters are each refused.
    for (const std::string& bad : {std::string(), std::string("a/b"), std::string("a b"), std::string("../x"),
                                   std::string("log\n"), std::string(130, 'x')})
        EXPECT_FALSE(diag_log_name_acceptable(bad)) << bad;
}

TEST_F(DiagnosticsTest, TheOfferListsTheTwoNewestLogs) {
    testsupport::TempDir dir;
    for (int i = 0; i < 40; ++i) testsupport::write_file(dir / ("log_old" + std::to_string(i) + ".log"), "x");
    const auto touch = [&](const std::string& name, long t, const std::string& content) {
        testsupport::write_file(dir / name, content);
        utimbuf u{t, t};
        utime((dir / name).c_str(), &u);
    };
    // The 40 old logs get times 1000 to 1039, all older than the two logs below.
    for (int i = 0; i < 40; ++i) touch("log_old" + std::to_string(i) + ".log", 1000 + i, "x");
    touch("log_2026-12-14.log", 5000, "yesterday");
    touch("log_2026-12-15.log", 6000, "today!");
    // notes.txt has the newest time yet is not in the offer.
    touch("notes.txt", 9000, "not a log");
    const std::vector<log_offer_t> offer = diag_find_recent_logs(dir.path());
    ASSERT_EQ(offer.size(), 2u);
    EXPECT_EQ(offer[0].name, "log_2026-12-15.log");
    // The size is the file's byte count: "today!" is 6 bytes.
    EXPECT_EQ(offer[0].size, 6);
    EXPECT_EQ(offer[1].name, "log_2026-12-14.log");
    // A missing folder gives an empty offer, not an error.
    EXPECT_TRUE(diag_find_recent_logs(dir / "missing").empty());
}

TEST_F(DiagnosticsTest, LogsAreSentFramedAndBadNamesGetZeroLength) {
    write_log("log_2020-01-01.log", "old log\n", 1000);
    write_log("log_2020-01-02.log", std::string(10000, 'z'), 2000);
    LanClient app(port());
    // A log_fetch with the right password opens the transfer itself, so this test does not call
    // start_transfer.
    JsonPtr r = app.ask(R"({"cmd":"log_fetch","password":"wolk482"})");
    ASSERT_TRUE(r);
    EXPECT_THAT(app.last_text(), HasSubstr(R"("files":[{"name":"log_)"));
    UniqueFd c = connect_logs();
    ASSERT_TRUE(c.valid());
    const std::string ask = "log_2020-01-02.log\nbad/name\n\nlog_missing.log\nlog_2020-01-01.log\n";
    // All five requests go in one send. The replies come in request order, and every request gets
    // a frame, even a refused one.
    ASSERT_EQ(::send(c.get(), ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
    std::string body;
    // The 10000-byte file comes first because it was asked for first.
    EXPECT_EQ(read_length(c.get()), 10000u);
    ASSERT_TRUE(read_exact(c.get(), body, 10000));
    EXPECT_EQ(body, std::string(10000, 'z'));
    EXPECT_EQ(read_length(c.get()), 0u);  // a slash
    EXPECT_EQ(read_length(c.get()), 0u);  // an empty line
    EXPECT_EQ(read_length(c.get()), 0u);  // no such file
    EXPECT_EQ(read_length(c.get()), 8u);  // the connection stayed open
    ASSERT_TRUE(read_exact(c.get(), body, 8));
    EXPECT_EQ(body, "old log\n");
}

// A requested name is read in pieces of at most 129 bytes: a full piece is
// a request at once, so the line end after it is a request of its own (an
// empty one), and a 130-byte line is a 129-byte name and a one-byte one.
TEST_F(DiagnosticsTest, NamesAreReadInPiecesOf129Bytes) {
    // 4 + 121 + 4 = 129 bytes, exactly one piece.
    const std::string name = "log_" + std::string(121, 'n') + ".log";
    ASSERT_EQ(name.size(), 129u);
    write_log(name, "long name", 1000);
    ASSERT_NO_FATAL_FAILURE(start_transfer("127.0.0.1"));
    UniqueFd c = connect_logs();
    ASSERT_TRUE(c.valid());
    // Trace: the first 129 bytes give the log (9 bytes). The "\n" gives an empty request (0). The
    // next 129 bytes give the log again (9). The "x" alone names no file (0).
    const std::string ask = name + "\n" + name + "x\n";
    ASSERT_EQ(::send(c.get(), ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
    std::string body;
    EXPECT_EQ(read_length(c.get()), 9u) << "exactly 129 bytes";
    ASSERT_TRUE(read_exact(c.get(), body, 9));
    EXPECT_EQ(body, "long name");
    EXPECT_EQ(read_length(c.get()), 0u) << "the line end after a full piece";
    EXPECT_EQ(read_length(c.get()), 9u) << "the first 129 bytes of the longer line";
    ASSERT_TRUE(read_exact(c.get(), body, 9));
    EXPECT_EQ(read_length(c.get()), 0u) << "the byte past them, a name of its own";
}

TEST_F(DiagnosticsTest, OnlyTheRequesterMayConnect) {
    write_log("log_2020-01-01.log", "hello", 1000);
    ASSERT_NO_FATAL_FAILURE(start_transfer("127.0.0.2"));
    UniqueFd stranger = connect_logs("127.0.0.1");
    ASSERT_TRUE(stranger.valid());
    ::send(stranger.get(), "log_2020-01-01.log\n", 19, MSG_NOSIGNAL);
    char c = 0;
    // recv gives 0 on an orderly close or -1 on a reset; either way no data arrives.
    EXPECT_LE(::recv(stranger.get(), &c, 1, 0), 0) << "a stranger's connection is closed unanswered";
    // The stranger's refusal leaves the port open for the requester.
    UniqueFd asker = connect_logs("127.0.0.2");
    ASSERT_TRUE(asker.valid());
    ::send(asker.get(), "log_2020-01-01.log\n", 19, 0);
    EXPECT_EQ(read_length(asker.get()), 5u);
}

// Over the LAN: a stranger's wrong guesses use up their own allowance only.
TEST_F(DiagnosticsTest, AStrangersWrongGuessesDoNotLockOutTheTechnician) {
    write_log("log_2020-01-01.log", "hello", 1000);
    LanClient stranger(port(), "127.0.0.2");
    for (int i = 0; i < kLogGuessesMax; ++i) stranger.ask(R"({"cmd":"log_fetch","password":"nope"})");
    JsonPtr r = stranger.ask(R"({"cmd":"log_fetch","password":"wolk482"})");
    EXPECT_EQ(json_get_string(r.get(), "message"), std::string("密码错误")) << "the stranger's guesses are used up";
    LanClient technician(port(), "127.0.0.1");
    r = technician.ask(R"({"cmd":"log_fetch","password":"wolk482"})");
    int tcp_port = 0;
    // json_get_int returns false when tcpPort is missing or not a number.
    EXPECT_TRUE(json_get_int(r.get(), "tcpPort", tcp_port));
    EXPECT_EQ(tcp_port, settings().log_transfer_tcp_port) << technician.last_text();
}

// A stranger connecting every 10 s is refused each time and does not restart
// the wait: the port closes 30 s after it opened.
TEST_F(DiagnosticsTest, AStrangerConnectingEveryTenSecondsDoesNotHoldThePortOpen) {
    write_log("log_2020-01-01.log", "hello", 1000);
    // The transfer is started under the manual clock, so its accept deadline is measured on it.
    ManualClock clock;
    ScopedClock use(clock);
    ASSERT_NO_FATAL_FAILURE(start_transfer("127.0.0.1"));
    // The connections come at 10, 20, 30 s ... up to kLogAcceptWait_s, each after advancing the
    // clock 10 s.
    for (int second = 10; second <= kLogAcceptWait_s; second += 10) {
        clock.advance_us(10 * 1000000);
        UniqueFd stranger = connect_logs("127.0.0.2");
        char c = 0;
        // Once the wait is over the port may already be closed, so a failed connection is not an
        // error here.
        if (stranger.valid()) {
            EXPECT_LE(::recv(stranger.get(), &c, 1, 0), 0) << "refused at " << second << " s";
        }
    }
    // The end of the wait is seen through the accept time-out line in the logger's file.
    const auto closed = [] {
        return testsupport::count_of(testsupport::read_file(mylog_file_path()), "设备调试: TCP accept 超时或失败") > 0;
    };
    const auto start = std::chrono::steady_clock::now();
    // The transfer notices the deadline on its own thread, so this polls up to 5 s of real time.
    while (!closed() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(closed()) << "the wait ended 30 s after the port opened";
    EXPECT_FALSE(connect_logs("127.0.0.1").valid()) << "not even the requester gets in afterwards";
    log_transfer_stop();
}

TEST_F(DiagnosticsTest, AClientThatStopsReadingIsReleased) {
    // Larger than every socket buffer on the way, so the sender blocks.
    write_log("log_big.log", std::string(64 * 1024 * 1024, 'b'), 1000);
    ASSERT_NO_FATAL_FAILURE(start_transfer("127.0.0.1"));
    UniqueFd c = connect_logs();
    ASSERT_TRUE(c.valid());
    // A small receive buffer helps fill the path sooner, so the agent's send blocks.
    const int small = 4096;
    setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::send(c.get(), "log_big.log\n", 12, 0);
    // Never read: the transfer gives up after its send time-out, with the
    // client still connected.
    const auto start = std::chrono::steady_clock::now();
    // The completion line is logged even when the send gives up, as this test expects it after a
    // stalled reader.
    const auto finished = [] {
        return testsupport::count_of(testsupport::read_file(mylog_file_path()), "设备调试: TCP 日志传输完成") > 0;
    };
    // Waits up to 20 s beyond the send time-out, in real time.
    while (!finished() && std::chrono::steady_clock::now() - start < std::chrono::seconds(kLogSendTimeout_s + 20))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(finished());
    // One second of tolerance below the time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kLogSendTimeout_s - 1));
    c.reset();  // a closed client raises no SIGPIPE in the agent either: the test process is still here
}

}  // namespace
