// Start-up of the log (configuration, file naming, failure codes), the record
// format written through zlog, and the early logger around it.
#include "core/mylog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using Argv = std::vector<std::string>;

// 2025-03-15 12:00:00 UTC: names the file and stamps the early lines.
constexpr int64_t kNowMs = 1742040000000;
const std::string kEarlyStamp = "2025-03-15 12:00:00 ";


// A record written by zlog: "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] message".
struct Record {
    std::string level;
    std::string message;
};
std::optional<Record> parse_record(const std::string& line) {
    // 'd' stands for a digit; std::regex is avoided (it trips GCC warnings under the sanitizer build).
    static const std::string kStamp = "dddd-dd-dd dd:dd:dd.ddd [";
    if (line.size() < kStamp.size()) return std::nullopt;
    for (size_t i = 0; i < kStamp.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        const bool ok = kStamp[i] == 'd' ? digit : line[i] == kStamp[i];
        if (!ok) return std::nullopt;
    }
    const size_t close = line.find("] ", kStamp.size());
    if (close == std::string::npos || close == kStamp.size()) return std::nullopt;
    const std::string level = line.substr(kStamp.size(), close - kStamp.size());
    for (char c : level) {
        if (c < 'A' || c > 'Z') return std::nullopt;
    }
    return Record{level, line.substr(close + 2)};
}

class MylogTest : public testing::Test {
protected:
    void SetUp() override {
        Settings s;
        s.root_dir = root_.path();
        settings_replace(s);
        log_dir_ = board_path("/home/orangepi/car/master/log");
        log_path_ = log_dir_ + "/log_2025-03-15.log";
        conf_path_ = board_path("/home/orangepi/car/master/zlog.conf");
    }
    void TearDown() override {
        mylog_reset();
        settings_replace(Settings{});
    }

    // Runs mylog_init with standard error captured into err_.
    int init() {
        testing::internal::CaptureStderr();
        const int rc = mylog_init();
        err_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::vector<std::string> log_lines() const { return testsupport::read_lines(log_path_); }

    testsupport::ScopedUtc utc_;
    testsupport::TempDir root_;
    testsupport::TempDir scratch_;
    testsupport::FakePrograms fakes_{scratch_ / "calls.log"};
    testsupport::ScopedEnv ntp_{"FAKE_NTP_SYNC", "yes"};
    ManualClock clock_{kNowMs};
    ScopedClock scoped_clock_{clock_};
    std::string log_dir_, log_path_, conf_path_, err_;
};

TEST_F(MylogTest, InitWritesConfigurationAndStartsTheDatedFile) {
    ASSERT_EQ(init(), 0) << err_;
    EXPECT_STREQ(mylog_file_path(), log_path_.c_str());

    EXPECT_EQ(testsupport::read_file(conf_path_),
              "[global]\n"
              "strict init = true\n"
              "buffer min = 1024\n"
              "buffer max = 2MB\n"
              "default format = \"%d(%Y-%m-%d %H:%M:%S).%ms %-6V (%c:%F:%L) - %m%n\"\n"
              "file perms = 644\n"
              "\n"
              "[formats]\n"
              "millisecond = \"%d(%Y-%m-%d %H:%M:%S).%ms [%V] %m%n\"\n"
              "\n"
              "[rules]\n"
              "my_log.*    $day_log, \"" +
                  log_path_ + "\"; millisecond\n");

    // No sudo chmod of our own files: modes are set on the descriptors.
    const std::vector<Argv> expected_calls{
        {"timedatectl", "show", "-p", "NTPSynchronized", "--value"},
    };
    EXPECT_EQ(fakes_.calls(), expected_calls);

    const std::vector<std::string> early{
        kEarlyStamp + "[INFO] ===== 系统启动 =====",
        kEarlyStamp + "[INFO] 日志文件: " + log_path_,
        kEarlyStamp + "[INFO] zlog.conf created",
    };
    EXPECT_EQ(err_, early[0] + "\n" + early[1] + "\n" + early[2] + "\n");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), early);
    const auto record = parse_record(lines[3]);
    ASSERT_TRUE(record) << lines[3];
    EXPECT_EQ(record->level, "INFO");
    EXPECT_EQ(record->message, "日志初始化成功: " + log_path_);
}

TEST_F(MylogTest, EachLevelFunctionWritesOneRecordWithItsLevelName) {
    ASSERT_EQ(init(), 0) << err_;
    const struct {
        std::function<void()> write;
        const char* level;
        const char* message;
    } cases[] = {
        {[] { my_zlog_info("info %d", 1); }, "INFO", "info 1"},
        {[] { my_zlog_notice("notice %s", "two"); }, "NOTICE", "notice two"},
        {[] { my_zlog_warn("warn %.1f", 3.0); }, "WARN", "warn 3.0"},
        {[] { my_zlog_error("error %c", '4'); }, "ERROR", "error 4"},
        {[] { my_zlog_fatal("fatal %u%%", 5u); }, "FATAL", "fatal 5%"},
    };
    for (const auto& c : cases) c.write();

    const auto lines = log_lines();
    ASSERT_GE(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& line = lines[lines.size() - std::size(cases) + i];
        SCOPED_TRACE(line);
        const auto record = parse_record(line);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->level, cases[i].level);
        EXPECT_EQ(record->message, cases[i].message);
    }
}

TEST_F(MylogTest, LevelFunctionsDoNothingBeforeInitAndAfterClose) {
    my_zlog_error("before init %d", 1);
    my_zlog_info("before init %s", "again");
    EXPECT_FALSE(std::filesystem::exists(log_dir_));

    ASSERT_EQ(init(), 0) << err_;
    EXPECT_EQ(my_log_close(), 0);
    EXPECT_EQ(my_log_close(), 0);
    const std::string before = testsupport::read_file(log_path_);
    my_zlog_error("after close");
    EXPECT_EQ(testsupport::read_file(log_path_), before);
}

TEST_F(MylogTest, EarlyLoggerWritesStandardErrorAndOnceNamedTheFile) {
    testing::internal::CaptureStderr();
    log_early("WARN", "early %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kEarlyStamp + "[WARN] early 7\n");
    EXPECT_FALSE(std::filesystem::exists(log_dir_));

    ASSERT_EQ(init(), 0) << err_;
    my_log_close();
    // Messages are cut to 511 bytes, like the fixed buffer they are formatted in.
    const std::string long_text(600, 'x');
    testing::internal::CaptureStderr();
    log_early("ERROR", "late %s", long_text.c_str());
    const std::string expected = kEarlyStamp + "[ERROR] late " + std::string(511 - 5, 'x');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + "\n");
    EXPECT_EQ(log_lines().back(), expected);
}

// Records at journal_level and worse also go to standard error (the journal
// under systemd), each once; the file keeps every record whatever the setting.
TEST_F(MylogTest, RecordsFromTheJournalLevelUpAlsoGoToStandardError) {
    const struct {
        const char* setting;
        std::vector<std::string> on_stderr;
    } cases[] = {
        {"warn", {"[WARN] w 3", "[ERROR] e 4", "[FATAL] f 5"}},
        {"info", {"[INFO] i 1", "[NOTICE] n 2", "[WARN] w 3", "[ERROR] e 4", "[FATAL] f 5"}},
        {"error", {"[ERROR] e 4", "[FATAL] f 5"}},
        {"off", {}},
    };
    ASSERT_EQ(init(), 0) << err_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        Settings s = settings();
        s.journal_level = c.setting;
        settings_replace(s);
        const size_t file_lines = log_lines().size();
        testing::internal::CaptureStderr();
        my_zlog_info("i %d", 1);
        my_zlog_notice("n %d", 2);
        my_zlog_warn("w %d", 3);
        my_zlog_error("e %d", 4);
        my_zlog_fatal("f %d", 5);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        for (const std::string& line : c.on_stderr) expected += kEarlyStamp + line + "\n";
        EXPECT_EQ(err, expected);
        EXPECT_EQ(log_lines().size(), file_lines + 5);
    }
}

// When standard error is the journal's stream (systemd names it in
// JOURNAL_STREAM), lines carry their syslog priority for journalctl -p and
// no stamp of their own; a JOURNAL_STREAM naming another stream changes nothing.
TEST_F(MylogTest, UnderTheJournalLinesCarryTheirSyslogPriority) {
    ASSERT_EQ(init(), 0) << err_;
    for (const bool same_stream : {true, false}) {
        SCOPED_TRACE(same_stream ? "stderr is the journal" : "another stream");
        testing::internal::CaptureStderr();
        struct stat st{};
        ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
        const std::string named =
            std::to_string(st.st_dev) + ":" + std::to_string(same_stream ? st.st_ino : st.st_ino + 1);
        testsupport::ScopedEnv journal("JOURNAL_STREAM", named.c_str());
        my_zlog_info("not shown");
        my_zlog_warn("w %d", 3);
        my_zlog_error("e %d", 4);
        my_zlog_fatal("f %d", 5);
        log_early("WARN", "early %d", 6);
        const std::string err = testing::internal::GetCapturedStderr();
        if (same_stream) {
            EXPECT_EQ(err, "<4>w 3\n<3>e 4\n<2>f 5\n<4>early 6\n");
        } else {
            EXPECT_EQ(err, kEarlyStamp + "[WARN] w 3\n" + kEarlyStamp + "[ERROR] e 4\n" + kEarlyStamp +
                               "[FATAL] f 5\n" + kEarlyStamp + "[WARN] early 6\n");
        }
    }
}

// The desktop user can write the folders of zlog.conf and the logs, and the
// agent is root: a link planted at either name must be replaced, never
// followed, whatever it points at.
TEST_F(MylogTest, LinksPlantedAtTheConfigurationOrTheLogAreReplacedNotFollowed) {
    const std::string victim = scratch_ / "victim";
    const struct {
        const char* name;
        std::string planted_at;
        const char* said;  // on standard error, "" when nothing needs saying
    } cases[] = {
        {"zlog.conf", conf_path_, ""},
        {"day's log", log_path_, "[WARN] 日志路径是符号链接，已删除并新建文件: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mylog_reset();
        std::filesystem::remove_all(root_.path() + "/home");
        testsupport::write_file(victim, "victim's own text\n", 0600);
        testsupport::make_dirs(std::filesystem::path(c.planted_at).parent_path());
        std::filesystem::create_symlink(victim, c.planted_at);

        ASSERT_EQ(init(), 0) << err_;
        my_zlog_info("a record");

        EXPECT_EQ(testsupport::read_file(victim), "victim's own text\n");
        struct stat st{};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(lstat(c.planted_at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_THAT(testsupport::read_file(log_path_), HasSubstr("] a record\n"));
        if (c.said[0] != '\0') {
            EXPECT_THAT(err_, HasSubstr(c.said + c.planted_at + "\n"));
        }
    }
}

// Logs are for the desktop user's tools to read, not to write: a new file and
// one an older version left writable by all both end up 0644, the old lines kept.
TEST_F(MylogTest, LogAndConfigurationAreReadableByAllWritableByRootOnly) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "file left 0666" : "new file");
        mylog_reset();
        std::filesystem::remove_all(root_.path() + "/home");
        if (existed) testsupport::write_file(log_path_, "old line\n", 0666);
        ASSERT_EQ(init(), 0) << err_;
        for (const std::string& path : {log_path_, conf_path_}) {
            struct stat st{};
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
        }
        EXPECT_EQ(log_lines().front() == "old line", existed);
    }
}

// A link put at the log's name while the agent runs: the next record goes to
// a new file at the name, not through the link.
TEST_F(MylogTest, ALinkPlantedWhileRunningIsNotFollowed) {
    ASSERT_EQ(init(), 0) << err_;
    const std::string victim = scratch_ / "victim";
    testsupport::write_file(victim, "victim's own text\n", 0600);
    std::filesystem::remove(log_path_);
    std::filesystem::create_symlink(victim, log_path_);

    testing::internal::CaptureStderr();
    my_zlog_warn("after the link");
    log_early("INFO", "early after the link");
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(testsupport::read_file(victim), "victim's own text\n");
    struct stat st{};
    ASSERT_EQ(lstat(log_path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string text = testsupport::read_file(log_path_);
    EXPECT_THAT(text, HasSubstr("[WARN] after the link\n"));
    EXPECT_THAT(text, HasSubstr("[INFO] early after the link\n"));
}

TEST_F(MylogTest, UnwritableConfigurationReturnsOneBeforeSweeping) {
    testsupport::make_dirs(conf_path_);  // a directory cannot be opened for writing
    testsupport::write_file(log_dir_ + "/log.log", "old");
    EXPECT_EQ(init(), 1);
    EXPECT_THAT(err_, HasSubstr(kEarlyStamp + "[ERROR] Failed to create zlog.conf\n"));
    EXPECT_THAT(err_, HasSubstr(kEarlyStamp + "[FATAL] 日志配置创建失败\n"));
    EXPECT_TRUE(std::filesystem::exists(log_dir_ + "/log.log"));

    const std::string before = testsupport::read_file(log_path_);
    my_zlog_error("not open");
    EXPECT_EQ(testsupport::read_file(log_path_), before);
}

TEST_F(MylogTest, UncreatableDirectoryIsReportedAndInitFails) {
    testsupport::write_file(root_ / "home/orangepi", "a file where a directory belongs");
    EXPECT_EQ(init(), 1);
    EXPECT_THAT(err_, HasSubstr("Failed to create directory: " + root_.path() + "/home/orangepi/car\n"));
    EXPECT_THAT(err_, HasSubstr("[FATAL] 日志配置创建失败\n"));
}

TEST_F(MylogTest, UnopenableLogFileReturnsTwoAndALaterInitSucceeds) {
    testsupport::make_dirs(log_path_);  // the file is opened at init; a directory fails
    EXPECT_EQ(init(), 2);
    EXPECT_THAT(err_, HasSubstr(kEarlyStamp + "[ERROR] 无法安全打开日志文件: " + log_path_ + " (Is a directory)\n"));
    // Every early line tries the file again; the cause is said once.
    testing::internal::CaptureStderr();
    log_early("INFO", "still no file");
    EXPECT_EQ(testsupport::count_of(err_ + testing::internal::GetCapturedStderr(), "无法安全打开日志文件"), 1);
    EXPECT_THAT(err_, HasSubstr(kEarlyStamp + "[FATAL] zlog初始化失败\n"));
    my_zlog_error("not open");  // must not crash

    std::filesystem::remove(log_path_);
    ASSERT_EQ(init(), 0) << err_;
    my_zlog_warn("open now");
    const auto record = parse_record(log_lines().back());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->message, "open now");
}

// The network setting the clock while init waits: the file must be named from
// the corrected date, not the one the board booted with.
class JumpOnFirstSleep final : public Clock {
public:
    JumpOnFirstSleep(int64_t wall_ms, int64_t jump_ms) : inner_(wall_ms), jump_ms_(jump_ms) {}
    int64_t monotonic_us() override { return inner_.monotonic_us(); }
    int64_t wall_ms() override { return inner_.wall_ms(); }
    void sleep_us(int64_t us) override {
        inner_.sleep_us(us);
        if (jump_ms_ != 0) inner_.jump_wall_ms(jump_ms_);
        jump_ms_ = 0;
    }

private:
    ManualClock inner_;
    int64_t jump_ms_;
};

TEST_F(MylogTest, InitNamesTheFileAfterWaitingForNetworkTime) {
    testsupport::ScopedEnv ntp("FAKE_NTP_SYNC", "no");
    JumpOnFirstSleep clock(kNowMs, 2 * 86400 * 1000);
    ScopedClock scoped(clock);
    ASSERT_EQ(init(), 0) << err_;
    EXPECT_STREQ(mylog_file_path(), (log_dir_ + "/log_2025-03-17.log").c_str());
    EXPECT_THAT(err_, HasSubstr("[INFO] 检测到系统时间已由网络校正，开始创建日志文件。\n"));
}

TEST_F(MylogTest, RecordsFromManyThreadsStayWhole) {
    ASSERT_EQ(init(), 0) << err_;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) my_zlog_notice("thread %d record %d", t, i);
        });
    }
    for (auto& th : threads) th.join();

    int records = 0;
    for (const std::string& line : log_lines()) {
        const auto record = parse_record(line);
        if (!record || record->level != "NOTICE") continue;
        EXPECT_THAT(record->message, testing::MatchesRegex("thread [0-3] record [0-9]+"));
        ++records;
    }
    EXPECT_EQ(records, kThreads * kPerThread);
}

}  // namespace
