// The sweep of the log directory: age and size limits, the old single-file
// name, and names it must not touch; the hourly sweep while the agent runs
// (due after exactly an hour on the monotonic clock, on its own thread), and
// the file the run writes (never too old, started again when too large).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/settings.h"
#include "core/mylog.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr int64_t kMb = 1048576;

// 2025-03-15 12:00:00 UTC: the sweep and the early logger both read this.
constexpr int64_t kNowMs = 1742040000000;

std::string dated_name(int days_back) {
    time_t t = static_cast<time_t>(kNowMs / 1000) - static_cast<time_t>(days_back) * 86400;
    std::tm d{};
    gmtime_r(&t, &d);
    char name[64];
    std::snprintf(name, sizeof name, "log_%04d-%02d-%02d.log", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
    return name;
}


class LogRetentionTest : public testing::Test {
protected:
    void SetUp() override {
        Settings s;
        s.root_dir = root_.path();
        settings_replace(s);
        log_dir_ = board_path("/home/orangepi/car/master/log");
        testsupport::make_dirs(log_dir_);
    }
    void TearDown() override {
        settings_replace(Settings{});
    }

    // A sparse file of the given size: the sweep reads only the size.
    void make_file(const std::string& name, int64_t size_bytes = 10) {
        const std::string path = log_dir_ + "/" + name;
        testsupport::write_file(path, "x");
        ASSERT_EQ(truncate(path.c_str(), size_bytes), 0);
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(log_dir_ + "/" + name); }

    testsupport::ScopedUtc utc_;
    testsupport::TempDir root_;
    ManualClock clock_{kNowMs};
    ScopedClock scoped_clock_{clock_};
    std::string log_dir_;
};

TEST_F(LogRetentionTest, DeletesExpiredOversizedAndOldStyleLogsAndKeepsTheRest) {
    struct Case {
        std::string name;
        int64_t size_bytes;
        bool deleted;
        std::string line;  // the early-log line it produces, "" for none
    };
    const Case cases[] = {
        {"log_2020-01-01.log", 10, true, "[INFO] 删除过期日志: log_2020-01-01.log (1900天前)"},
        {dated_name(31), 10, true, "[INFO] 删除过期日志: " + dated_name(31) + " (31天前)"},
        {dated_name(30), 10, false, ""},
        {dated_name(0), 201 * kMb, true, "[WARN] 删除过大日志: " + dated_name(0) + " (201.0MB)"},
        {dated_name(1), 200 * kMb, false, ""},
        // An old file is deleted for its age, whatever its size.
        {dated_name(40), 300 * kMb, true, "[INFO] 删除过期日志: " + dated_name(40) + " (40天前)"},
        {"log.log", 10, true, "[INFO] 删除旧格式日志: log.log"},
        {"log_2020-01-01.log.1", 10, false, ""},
        {"log_2020-01-01.txt", 10, false, ""},
        {"log_today.log", 300 * kMb, false, ""},
        {"notes.txt", 10, false, ""},
    };
    for (const Case& c : cases) make_file(c.name, c.size_bytes);

    testing::internal::CaptureStderr();
    check_and_delete_log();
    const std::string err = testing::internal::GetCapturedStderr();

    int lines_expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exists(c.name), !c.deleted);
        if (c.line.empty()) {
            EXPECT_THAT(err, Not(HasSubstr(c.name + " ")));
        } else {
            ++lines_expected;
            EXPECT_THAT(err, HasSubstr("2025-03-15 12:00:00 " + c.line + "\n"));
        }
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), lines_expected) << err;
}

TEST_F(LogRetentionTest, LeavesDirectoriesWithLogNamesAlone) {
    testsupport::make_dirs(log_dir_ + "/log_2020-01-01.log");
    testing::internal::CaptureStderr();
    check_and_delete_log();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists("log_2020-01-01.log"));
}

TEST_F(LogRetentionTest, TheHourlySweepIsDueAtAnHourNotASecondBefore) {
    check_and_delete_log();  // the start-up sweep: the hour counts from here
    make_file(dated_name(40));
    make_file(dated_name(2));

    testing::internal::CaptureStderr();
    clock_.advance_us(3599'999'999);  // 59:59.999999
    EXPECT_FALSE(log_retention_tick());
    log_retention_join();
    EXPECT_TRUE(exists(dated_name(40)));

    clock_.advance_us(1);  // 60:00
    EXPECT_TRUE(log_retention_tick());
    log_retention_join();
    EXPECT_FALSE(exists(dated_name(40)));
    EXPECT_TRUE(exists(dated_name(2)));
    EXPECT_FALSE(log_retention_tick()) << "the next one is an hour from this one";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "2025-03-15 13:00:00 [INFO] 删除过期日志: " + dated_name(40) + " (40天前)\n");

    make_file(dated_name(41));
    clock_.advance_us(3599'999'999);
    EXPECT_FALSE(log_retention_tick());
    clock_.advance_us(1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(log_retention_tick());
    log_retention_join();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists(dated_name(41)));
}

TEST_F(LogRetentionTest, MissingDirectoryIsNotAnError) {
    std::filesystem::remove_all(log_dir_);
    testing::internal::CaptureStderr();
    check_and_delete_log();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(log_dir_));
}

// While the agent runs, the sweep writes through the library. The run's own
// file keeps its start date: past 30 days it is still not deleted for its
// age, but past 200 MB it is deleted and the library starts it again.
TEST(LogRetentionWhileRunning, TheRunsOwnFileIsKeptWhenOldAndStartedAgainWhenTooLarge) {
    testsupport::ScopedUtc utc;
    ManualClock clock(kNowMs);
    ScopedClock scoped(clock);
    testsupport::LoggedBoardRoot root;
    testing::internal::CaptureStderr();
    ASSERT_EQ(root.open(), 0);
    testing::internal::GetCapturedStderr();
    const std::string live = mylog_file_path();
    const std::string dir = mylog_directory();
    testsupport::write_file(dir + "/" + dated_name(35), "x");
    my_zlog_info("before the sweep");

    clock.jump_wall_ms(40LL * 86400 * 1000);  // a run that has lasted 40 days
    clock.advance_us(3600LL * 1000000);
    ASSERT_TRUE(log_retention_tick());
    log_retention_join();
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + dated_name(35)));
    const std::string after_age = testsupport::read_file(live);
    EXPECT_THAT(after_age, HasSubstr("before the sweep"));
    EXPECT_THAT(after_age, HasSubstr("[INFO] 删除过期日志: " + dated_name(35) + " (75天前)\n"));
    EXPECT_THAT(after_age, Not(HasSubstr("删除过期日志: " + dated_name(0))));

    ASSERT_EQ(truncate(live.c_str(), 201 * kMb), 0);
    clock.advance_us(3600LL * 1000000);
    ASSERT_TRUE(log_retention_tick());
    log_retention_join();
    my_zlog_info("after the sweep");
    const std::string started_again = testsupport::read_file(live);
    EXPECT_LT(started_again.size(), 4096u);
    EXPECT_THAT(started_again, HasSubstr("[WARN] 删除过大日志: " + dated_name(0) + " (201.0MB)\n"));
    EXPECT_THAT(started_again, HasSubstr("after the sweep"));
}

}  // namespace
