// The boot environment check: when the I2C overlay is listed the file stays
// as it is; otherwise it gains the overlay, keeps a backup, and is never left
// half-written or with stray temporary files.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensors/hardware_iic.h"
#include "sensors_fixture.h"

namespace {

using testsupport::read_file;

// A value of 300 characters: items o000,o001,... with `last` as the final item.
std::string long_overlays_value(const std::string& last) {
    // Each item is five characters: "o", three digits taken by substr(1) of 1000 + i, and a comma.
    // The loop stops once the items and `last` reach 300, and the front is cut so exactly 300
    // remain. For last = "uart3", 59 items make 295 characters, plus 5 is 300, and nothing is cut.
    std::string value;
    for (int i = 0; value.size() + last.size() < 300; ++i) {
        value += "o" + std::to_string(1000 + i).substr(1) + ",";
    }
    value += last;
    return value.substr(value.size() - 300);
}

class BootOverlay : public SensorsFixture {};

TEST_F(BootOverlay, AListedOverlayLeavesTheFileAlone) {
    const std::vector<std::string> values = {
        "i2c2-m1", "uart3,i2c2-m1", "i2c2-m1,uart3", "a,i2c2-m1,b",
        long_overlays_value(",i2c2-m1"),  // listed past the first 255 characters
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string original = "verbosity=1\r\noverlays=" + value + "\r\nrootdev=UUID=1\n";
        write_boot_file(original);
        // 10 is the result when the overlay is already listed. The directory check shows that no
        // backup or temporary file was made.
        EXPECT_EQ(hardware_iic_config(), 10);
        EXPECT_EQ(read_file(boot_file()), original);
        EXPECT_EQ(boot_dir_names(), std::set<std::string>{"orangepiEnv.txt"});
    }
    // Both log lines must appear: one for the overlay being found and one for the file needing no
    // change.
    EXPECT_NE(log_text().find("目标overlay已存在，无需修改"), std::string::npos);
    EXPECT_NE(log_text().find("文件无需修改，返回。"), std::string::npos);
}

TEST_F(BootOverlay, AMissingOverlayIsAddedAndTheOriginalKept) {
    const std::string long_value = long_overlays_value("uart3");
    struct Case {
        const char* what;
        std::string original;
        std::string edited;
    };
    // The overlay counts only as a whole comma-separated item of the first line that starts
    // exactly with overlays=. So i2c2-m10 is not i2c2-m1, an indented key is another key, and
    // later overlays lines are ignored. The edited line ends with a bare newline even in a CRLF
    // file, while the other lines keep their endings.
    const std::vector<Case> cases = {
        {"longer name", "a=1\noverlays=i2c2-m10\nb=2\n", "a=1\noverlays=i2c2-m10,i2c2-m1\nb=2\n"},
        {"trailing comma", "overlays=uart3,\n", "overlays=uart3,i2c2-m1\n"},
        {"empty value", "a=1\noverlays=\n", "a=1\noverlays=i2c2-m1\n"},
        {"no overlays line", "a=1\nb=2\n", "a=1\nb=2\noverlays=i2c2-m1\n"},
        {"no line, last line unended", "a=1", "a=1\noverlays=i2c2-m1\n"},
        {"indented key is not the key", " overlays=i2c2-m1\n", " overlays=i2c2-m1\noverlays=i2c2-m1\n"},
        {"CRLF file", "a=1\r\noverlays=uart3\r\nb=2\r\n", "a=1\r\noverlays=uart3,i2c2-m1\nb=2\r\n"},
        {"only the first overlays line counts", "overlays=uart3\nx=1\noverlays=i2c2-m1\n",
         "overlays=uart3,i2c2-m1\nx=1\noverlays=i2c2-m1\n"},
        {"last line unended", "a=1\noverlays=uart3", "a=1\noverlays=uart3,i2c2-m1\n"},
        {"300-character line", "overlays=" + long_value + "\nb=2\n", "overlays=" + long_value + ",i2c2-m1\nb=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a backup, since the previous case left one behind.
        std::filesystem::remove(boot_file() + ".bak");
        // The edited file must keep this 0640 mode, as the stat check below confirms.
        write_boot_file(c.original, 0640);
        EXPECT_EQ(hardware_iic_config(), 0);
        EXPECT_EQ(read_file(boot_file()), c.edited);
        EXPECT_EQ(read_file(boot_file() + ".bak"), c.original);
        EXPECT_EQ(boot_dir_names(), (std::set<std::string>{"orangepiEnv.txt", "orangepiEnv.txt.bak"}));
        struct stat st {};
        ASSERT_EQ(stat(boot_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(BootOverlay, TheEditLogsEachStep) {
    write_boot_file("overlays=uart3\n");
    ASSERT_EQ(hardware_iic_config(), 0);
    const std::string log = log_text();
    size_t at = 0;
    const std::vector<std::string> lines = {"正在检查文件 " + boot_file() + "...", "当前overlays值: uart3",
                                            "需要添加: i2c2-m1", "开始修改文件...", "创建备份文件...", "更新文件...",
                                            "文件更新完成！原文件已备份为" + boot_file() + ".bak"};
    // Each search starts where the last match was found, so the lines must appear in this order as
    // well as be present.
    for (const std::string& line : lines) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    }
}

TEST_F(BootOverlay, AMissingFileIsAnError) {
    // No boot file is written in this test, so opening it fails: the result is 1 and no backup is
    // made.
    EXPECT_EQ(hardware_iic_config(), 1);
    EXPECT_NE(log_text().find("无法打开文件"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(boot_file() + ".bak"));
}

TEST_F(BootOverlay, AFailedBackupLeavesTheFileAndNoTemporaryFiles) {
    const std::string original = "overlays=uart3\n";
    write_boot_file(original);
    // A directory in the backup's place: renaming a file over it fails.
    testsupport::make_dirs(boot_file() + ".bak");
    // The file keeps its content, and the directory at the backup path stays the only extra entry,
    // so no temporary file survives the failure.
    EXPECT_EQ(hardware_iic_config(), 1);
    EXPECT_EQ(read_file(boot_file()), original);
    EXPECT_EQ(boot_dir_names(), (std::set<std::string>{"orangepiEnv.txt", "orangepiEnv.txt.bak"}));
    EXPECT_NE(log_text().find("备份文件创建失败"), std::string::npos);
}

// Limits the size of files this process writes, for a scope. Writes past it
// fail with EFBIG (the signal it would also raise is ignored meanwhile).
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        // The old limits are saved first so the destructor can restore them.
        getrlimit(RLIMIT_FSIZE, &old_);
        // Left at its default, SIGXFSZ would end the process; while it is ignored, an oversized
        // write only fails.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // The copy keeps the hard limit and lowers only the soft one, which is what lets the
        // destructor raise it again.
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        // The limit is lifted before the handler comes back, so no write between the two can raise
        // the signal.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(BootOverlay, ATemporaryFileThatCannotBeWrittenLeavesTheFileAlone) {
    // Larger than the limit below, which the log file stays under.
    const std::string original = std::string(64 * 1024, '#') + "\noverlays=uart3\n";
    write_boot_file(original);
    {
        // The limit lasts only for the call, so the checks below read and list files without it.
        ScopedFileSizeLimit limit(32 * 1024);
        EXPECT_EQ(hardware_iic_config(), 1);
    }
    EXPECT_EQ(read_file(boot_file()), original);
    EXPECT_EQ(boot_dir_names(), std::set<std::string>{"orangepiEnv.txt"});
    EXPECT_NE(log_text().find("无法创建临时文件"), std::string::npos);
}

}  // namespace
