// Device identity: reading the number (file, newest backup, waiting), the
// topics formed from it, the version file, and the change-number command.
#include "device/device_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "actuation/actuation.h"
#include "core/clock.h"
#include "core/file_util.h"
#include "core/json.h"
#include "core/settings.h"
#include "actuation/model_registry.h"
#include "core/mylog.h"
#include "platform/board_io.h"
#include "platform/board_io_sim.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::read_file;
using testsupport::write_file;
using Argv = std::vector<std::string>;

// The test at 108 expects this number to give device type 101, and the one at 123 expects
// "12999900001234" to give type 0 and all-zero topics.
constexpr const char* kNumber = "12010100001234";  // model code 0101 (large car)

// A clock whose sleeps return at once and run a hook, so a test can change
// the files while the code under test "waits".
class HookClock final : public Clock {
public:
    // Set by a test to change files between passes; the count is taken after the sleep is
    // recorded, so the first sleep passes 1.
    std::function<void(int)> on_sleep;  // called with the 1-based sleep count
    // Every requested duration, in order, so a test can check both the number of passes and the
    // length of each wait.
    std::vector<int64_t> sleeps_us;

    // Advances by the total slept time, so code that measures elapsed monotonic time sees each
    // sleep as if it had passed.
    int64_t monotonic_us() override { return 1000000 + slept_us_; }
    int64_t wall_ms() override { return 1742040000000; }
    void sleep_us(int64_t duration_us) override {
        sleeps_us.push_back(duration_us);
        slept_us_ += duration_us;
        // The hook runs after the sleep is recorded and the time advanced, so a file it writes is
        // what the next pass reads.
        if (on_sleep) on_sleep(static_cast<int>(sleeps_us.size()));
    }

private:
    // Sum of all requested sleeps in microseconds, starting at zero.
    int64_t slept_us_ = 0;
};

// Gives each test a fresh root folder, a simulated board and fake external programs whose calls
// are recorded, so tests can check for the reboot without running it.
class DeviceIdTest : public testing::Test {
protected:
    void SetUp() override {
        Settings s;
        s.root_dir = root_.path();
        // Keeps the identity start-up from really waiting; the test at 188 turns this off to
        // measure the topic wait.
        s.skip_startup_waits = true;
        settings_replace(s);
        ASSERT_EQ(mylog_init(), 0);
        board_install(std::make_unique<BoardIoSim>("", ""));
        // Clears identity and model selection from any earlier test, because both are process-wide
        // state.
        reset_state();
    }
    void TearDown() override {
        // Cleared again so the next fixture or suite starts without this test's number or model.
        reset_state();
        mylog_reset();
        settings_replace(Settings{});
    }
    static void reset_state() {
        device_id_forget();
        actuation_deselect();
    }

    std::string log_text() const { return read_file(mylog_file_path()); }
    std::string backup(const std::string& suffix) const { return device_backup_dir() + "/Deviceld.txt." + suffix; }
    // The change command asks for a reboot through the fake sudo, so a recorded call with exactly
    // these two arguments means it did.
    bool reboot_requested() const {
        for (const Argv& call : fakes_.calls()) {
            if (call == Argv{"sudo", "reboot"}) return true;
        }
        return false;
    }
    // ASSERT inside a void helper only leaves the helper; the calling test goes on after a failed
    // step.
    void init_identity() {
        ASSERT_EQ(device_id_file_init(), 0);
        // The topics are formed only in this second step, which is why the test at 126 sees the
        // raw backup line before it.
        ASSERT_EQ(device_mqtt_topic_init(device_model_select), 0);
    }

    // Settings root for the code under test; the number, version and backup files all lie under
    // it.
    testsupport::TempDir root_;
    testsupport::TempDir scratch_;
    testsupport::FakePrograms fakes_{scratch_ / "calls.log"};
    // Fake sudo exits with this status; "0" means the reboot succeeds unless a test overrides it.
    testsupport::ScopedEnv sudo_status_{"FAKE_SUDO_STATUS", "0"};
};

// ------------------------------------------------------------ reading the number

TEST_F(DeviceIdTest, KnownModelNumberGivesTopicsWithoutTheLineFeed) {
    write_file(device_id_path(), std::string(kNumber) + "\n");
    // The number is written with a line feed; the checks below show it is stripped from the stored
    // number and every topic.
    init_identity();

    EXPECT_STREQ(device_id_function(), kNumber);
    EXPECT_STREQ(mqtt_topic_pure_number(), kNumber);
    EXPECT_STREQ(mqtt_topic_app2dev_number(), "app2dev/12010100001234");
    EXPECT_STREQ(mqtt_topic_dev2app_number(), "dev2app/12010100001234");
    EXPECT_STREQ(mqtt_topic_ser2dev_number(), "ser2dev/12010100001234");
    EXPECT_EQ(g_device_type.load(), 101);
    // The read line is logged as it was read, followed by a line feed.
    EXPECT_THAT(log_text(), HasSubstr("读取到文件内容: 12010100001234\n"));
    EXPECT_THAT(log_text(), HasSubstr("1:app2dev/12010100001234,2:dev2app/12010100001234,3:12010100001234,"
                                      "4:ser2dev/12010100001234"));
}

TEST_F(DeviceIdTest, UnknownModelCodeGivesAllZeroTopics) {
    // Any model code the registry does not know still stores the number as read, but the topics
    // use fourteen zeros.
    write_file(device_id_path(), "12999900001234\n");
    init_identity();

    EXPECT_STREQ(device_id_function(), "12999900001234");
    EXPECT_STREQ(mqtt_topic_pure_number(), "00000000000000");
    EXPECT_STREQ(mqtt_topic_app2dev_number(), "app2dev/00000000000000");
    EXPECT_STREQ(mqtt_topic_dev2app_number(), "dev2app/00000000000000");
    EXPECT_STREQ(mqtt_topic_ser2dev_number(), "ser2dev/00000000000000");
    EXPECT_EQ(g_device_type.load(), 0);
}

TEST_F(DeviceIdTest, MissingDeviceFileTakesTheNewestStampedBackup) {
    // Backup names end in a stamp; the later stamp 202401011200 wins over 202312311200 even though
    // it was written after.
    write_file(backup("202312311200"), "12010100000002\n");
    write_file(backup("202401011200"), "12010100000001\n");
    // "old" sorts after the stamps and is the newest file, yet is no stamp.
    write_file(backup("old"), "12010100000003\n");

    ASSERT_EQ(device_id_file_init(), 0);
    // The backup line is stored with its line feed until the topic step trims it, as the next
    // check shows.
    EXPECT_STREQ(device_id_function(), "12010100000001\n");  // a backup's line keeps its line feed
    ASSERT_EQ(device_mqtt_topic_init(device_model_select), 0);
    EXPECT_STREQ(device_id_function(), "12010100000001");
    EXPECT_STREQ(mqtt_topic_app2dev_number(), "app2dev/12010100000001");
}

TEST_F(DeviceIdTest, BackupWithoutStampIsNeverChosen) {
    write_file(backup("old"), "12010100000003\n");
    write_file(backup("202312311200"), "12010100000002\n");
    init_identity();
    EXPECT_STREQ(device_id_function(), "12010100000002");
}

// An empty number file counts as no number, so the newest stamped backup is read instead.
TEST_F(DeviceIdTest, EmptyDeviceFileFallsBackToTheBackup) {
    write_file(device_id_path(), "");
    write_file(backup("202401011200"), "12010100000001\n");
    init_identity();
    EXPECT_STREQ(device_id_function(), "12010100000001");
    EXPECT_STREQ(mqtt_topic_pure_number(), "12010100000001");
}

// Without file and backup the start-up waits, one second at a time, until the
// file holds a number.
struct WaitCase {
    const char* name;
    bool file_exists_empty;     // else the file is missing at first
    // Expected in the log for the given starting state, missing or empty.
    const char* waiting_line;   // logged on each pass
};
// Lets gtest print the case by its name instead of its bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }


class DeviceIdWaitTest : public DeviceIdTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(DeviceIdWaitTest, WaitsOneSecondPerPassUntilTheNumberAppears) {
    // The only backup present has no stamp, so the code logs that no backup was found and falls
    // into the waiting loop.
    write_file(backup("old"), "12010100000003\n");  // no stamp: not a usable backup
    if (GetParam().file_exists_empty) write_file(device_id_path(), "");
    HookClock clock;
    clock.on_sleep = [this](int count) {
        // Passes 1 and 2 still find no number; after the third one-second sleep the file holds it,
        // so exactly three sleeps are expected.
        if (count == 3) write_file(device_id_path(), std::string(kNumber) + "\n");
    };
    {
        // The hook clock is installed only while the file step runs, then removed before the
        // checks and before the clock is destroyed.
        ScopedClock scoped(clock);
        ASSERT_EQ(device_id_file_init(), 0);
    }
    // Three passes of 1000000 us each, one second per pass.
    EXPECT_EQ(clock.sleeps_us, (std::vector<int64_t>{1000000, 1000000, 1000000}));
    EXPECT_STREQ(device_id_function(), kNumber);
    EXPECT_THAT(log_text(), HasSubstr(GetParam().waiting_line));
    EXPECT_THAT(log_text(), HasSubstr("未找到任何备份文件"));
}

INSTANTIATE_TEST_SUITE_P(States, DeviceIdWaitTest,
                         testing::Values(WaitCase{"Missing", false, "打开失败，等待中..."},
                                         WaitCase{"Empty", true, "文件为空，等待中..."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceIdTest, TopicWaitIsTakenUnlessStartupWaitsAreSkipped) {
    // With skip_startup_waits off, the topic step sleeps; an unknown model skips model set-up, so
    // the 10000000 us measured here are the topic wait alone.
    write_file(device_id_path(), "12999900001234\n");  // no model set-up, so only the topic wait sleeps
    Settings s = settings();
    s.skip_startup_waits = false;
    settings_replace(s);
    ManualClock clock;
    ScopedClock scoped(clock);
    init_identity();
    EXPECT_EQ(clock.slept_us(), 10000000);
}

// Before any file the version is "unknown"; after that only the first line is returned, re-read on
// each call, and the last value read survives the file's removal.
TEST_F(DeviceIdTest, VersionIsReadAtEveryCallAndKeptWhenTheFileGoes) {
    EXPECT_STREQ(program_version(), "unknown");
    write_file(device_version_path(), "1.2.3\nsecond line\n");
    EXPECT_STREQ(program_version(), "1.2.3");
    write_file(device_version_path(), "1.2.4");
    EXPECT_STREQ(program_version(), "1.2.4");
    ASSERT_EQ(std::remove(device_version_path().c_str()), 0);
    EXPECT_STREQ(program_version(), "1.2.4");
}

// ------------------------------------------------------------ message 2002

constexpr const char* kOldContent = "12010100001234\n";
// Differs from the old number in its model code and serial, so a check can tell which number a
// file holds.
constexpr const char* kNewNumber = "12010200005678";
// Used as the backup file's suffix, the same form of stamp the reader picks the newest by.
constexpr const char* kDate = "202405061230";

class ChangeNumberTest : public DeviceIdTest {
protected:
    void SetUp() override {
        DeviceIdTest::SetUp();
        // Each change test starts from the old number with its line feed, the content its backup
        // must hold byte for byte.
        write_file(device_id_path(), kOldContent);
    }
    static void change(const std::string& body_text) {
        // The parsed body is owned here and lives until the handler returns.
        const JsonPtr body = json_parse(body_text);
        device_mqttchange_name(body.get());
    }
    static std::string valid_body() {
        return std::string(R"({"id":")") + kNewNumber + R"(","date":")" + kDate + R"("})";
    }
};

// One valid command backs up the old content under the date, writes the new number through a
// temporary file, and asks for a reboot.
TEST_F(ChangeNumberTest, BacksUpWritesTheNewNumberAndReboots) {
    change(valid_body());

    EXPECT_EQ(read_file(backup(kDate)), kOldContent);
    EXPECT_EQ(read_file(device_id_path()), kNewNumber);  // no line feed added
    EXPECT_FALSE(file_exists(device_id_path() + ".tmp"));
    EXPECT_TRUE(reboot_requested());
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("设备ID: 12010200005678"));
    EXPECT_THAT(log, HasSubstr("日期: 202405061230"));
    EXPECT_THAT(log, Not(HasSubstr("reboot fail")));
}

TEST_F(ChangeNumberTest, FailedRebootIsLoggedAfterTheChange) {
    // The fake sudo now fails; the number is still changed and the failure is only logged.
    testsupport::ScopedEnv failing("FAKE_SUDO_STATUS", "1");
    change(valid_body());
    EXPECT_EQ(read_file(device_id_path()), kNewNumber);
    EXPECT_THAT(log_text(), HasSubstr("reboot fail"));
    EXPECT_THAT(log_text(), HasSubstr("设备ID: 12010200005678"));
}

// The backup folder is on another file system; the number file's own
// folder is not (its new content is renamed into place there).
int rename_cross_device(const char* from, const char* to) {
    // A rename whose target starts with the backup folder fails as a cross-device move; every
    // other rename goes through the real one.
    if (std::string(to).rfind(device_backup_dir(), 0) != 0) return ::rename(from, to);
    errno = EXDEV;
    return -1;
}

// The new number cannot be put in place (a full or failing card).
int rename_into_place_fails(const char* from, const char* to) {
    // Only the final rename onto the number file fails; the backup rename still succeeds.
    if (std::string(to) != device_id_path()) return ::rename(from, to);
    errno = EIO;
    return -1;
}

// With renames into the backup folder failing with EXDEV, the backup is still made, by copying,
// and the change completes.
TEST_F(ChangeNumberTest, BackupDirectoryOnAnotherFileSystemIsFilledByCopy) {
    file_util_set_rename(&rename_cross_device);
    change(valid_body());
    // Restored before the checks so later tests use the real rename.
    file_util_set_rename(nullptr);

    EXPECT_EQ(read_file(backup(kDate)), kOldContent);
    EXPECT_EQ(read_file(device_id_path()), kNewNumber);
    EXPECT_TRUE(reboot_requested());
}

TEST_F(ChangeNumberTest, MissingDeviceFileChangesNothing) {
    // With no number file there is nothing to back up, so no backup folder is created and no
    // reboot is asked for.
    ASSERT_EQ(std::remove(device_id_path().c_str()), 0);
    change(valid_body());

    EXPECT_FALSE(file_exists(device_id_path()));
    EXPECT_FALSE(file_exists(device_backup_dir()));
    EXPECT_FALSE(reboot_requested());
    EXPECT_THAT(log_text(), HasSubstr("设备文件不存在: " + device_id_path()));
}

TEST_F(ChangeNumberTest, UnwritableNewFileLeavesTheOldNumberReadable) {
    // The new content cannot be moved over the number file, so the old number stays in place and
    // no reboot follows.
    file_util_set_rename(&rename_into_place_fails);
    change(valid_body());
    file_util_set_rename(nullptr);

    EXPECT_EQ(read_file(device_id_path()), kOldContent);
    EXPECT_FALSE(reboot_requested());
    EXPECT_THAT(log_text(), HasSubstr("无法写入文件: " + device_id_path()));
    EXPECT_THAT(log_text(), HasSubstr("设备ID: "));  // the number is logged whatever happened
}

// Every broker delivers the same 2002: the second copy finds the new number in
// place and must neither back it up over the old number nor reboot again.
TEST_F(ChangeNumberTest, SecondDeliveryKeepsTheBackupOfTheOldNumber) {
    // The first delivery must have made exactly one backup and one reboot call for the second
    // delivery's checks to mean anything.
    change(valid_body());
    ASSERT_EQ(read_file(backup(kDate)), kOldContent);
    int reboots = 0;
    for (const Argv& call : fakes_.calls()) reboots += call == Argv{"sudo", "reboot"} ? 1 : 0;
    ASSERT_EQ(reboots, 1);

    change(valid_body());
    EXPECT_EQ(read_file(backup(kDate)), kOldContent);
    // A second backup for the same date would be named with the "1." prefix, as the test at 326
    // shows; its absence means the new number was not backed up.
    EXPECT_FALSE(file_exists(backup(std::string("1.") + kDate)));
    EXPECT_EQ(read_file(device_id_path()), kNewNumber);
    reboots = 0;
    for (const Argv& call : fakes_.calls()) reboots += call == Argv{"sudo", "reboot"} ? 1 : 0;
    EXPECT_EQ(reboots, 1);
}

// Two deliveries at the same moment (two broker threads) do the change once.
TEST_F(ChangeNumberTest, ConcurrentDeliveriesChangeOnce) {
    // Both threads handle the same command; only one backup and one new number may result.
    std::thread other([] { change(valid_body()); });
    change(valid_body());
    other.join();
    EXPECT_EQ(read_file(backup(kDate)), kOldContent);
    EXPECT_FALSE(file_exists(backup(std::string("1.") + kDate)));
    EXPECT_EQ(read_file(device_id_path()), kNewNumber);
}

// A later change with the same date keeps the earlier backup and adds its own.
TEST_F(ChangeNumberTest, ExistingBackupOfTheSameDateIsNeverReplaced) {
    // A backup already named by this date is kept, and the old number goes to the "1."-prefixed
    // name instead.
    write_file(backup(kDate), "12010100000001\n");
    change(valid_body());
    EXPECT_EQ(read_file(backup(kDate)), "12010100000001\n");
    EXPECT_EQ(read_file(backup(std::string("1.") + kDate)), kOldContent);
    EXPECT_EQ(read_file(device_id_path()), kNewNumber);
}

struct RefusedCase {
    const char* name;
    const char* body;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }


class ChangeNumberRefusedTest : public ChangeNumberTest, public testing::WithParamInterface<RefusedCase> {};

// Each refused body leaves the number, the backup folder and the reboot untouched, yet the command
// is still logged.
TEST_P(ChangeNumberRefusedTest, ChangesNothingAndDoesNotReboot) {
    change(GetParam().body);

    EXPECT_EQ(read_file(device_id_path()), kOldContent);
    EXPECT_FALSE(file_exists(device_backup_dir()));
    EXPECT_FALSE(reboot_requested());
    EXPECT_THAT(log_text(), HasSubstr("设备号修改"));
}

// The date becomes part of a backup file name, so dates with a slash or equal to "." or ".." are
// refused like missing or non-string fields and a non-object body.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChangeNumberRefusedTest,
    testing::Values(RefusedCase{"IdMissing", R"({"date":"202405061230"})"},
                    RefusedCase{"IdNotString", R"({"id":12010200005678,"date":"202405061230"})"},
                    RefusedCase{"DateMissing", R"({"id":"12010200005678"})"},
                    RefusedCase{"DateNotString", R"({"id":"12010200005678","date":202405061230})"},
                    RefusedCase{"DateWithSlash", R"({"id":"12010200005678","date":"a/b"})"},
                    RefusedCase{"DateDot", R"({"id":"12010200005678","date":"."})"},
                    RefusedCase{"DateDotDot", R"({"id":"12010200005678","date":".."})"},
                    RefusedCase{"NotAnObject", R"(["12010200005678","202405061230"])"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
