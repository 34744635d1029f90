// Model registry: the code table, the model selection from a device number
// and the display names.
#include "actuation/model_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "actuation/actuation.h"
#include "core/settings.h"
#include "core/mylog.h"
#include "platform/board_io.h"
#include "platform/board_io_sim.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// ------------------------------------------------------------ codes

struct CodeCase {
    const char* code;
    // The registry index expected back from the lookup, or -1 when the code has no entry.
    int index;
};
// Lets gtest print a parameter as its code string in test names and failure messages, instead of
// dumping the struct's bytes.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.code; }


class RegistryInitTest : public testing::TestWithParam<CodeCase> {};

TEST_P(RegistryInitTest, MapsCodeToItsRegistryIndex) {
    // The lookup is an exact string match: "0101 " with a trailing space and the three-character
    // "010" both give -1, so neither trimming nor prefix matching takes place.
    EXPECT_EQ(registry_index_of(GetParam().code), GetParam().index) << GetParam().code;
}

// Indexes do not follow code order: 0401 is 15, 0404 is 16 and 0403 is 18. A table change that
// shifts a row therefore shows up in these pairs.
INSTANTIATE_TEST_SUITE_P(Codes, RegistryInitTest,
                         testing::Values(CodeCase{"0101", 1}, CodeCase{"0107", 7}, CodeCase{"0106", 6},
                                         CodeCase{"0202", 9}, CodeCase{"0404", 16}, CodeCase{"0105", 5},
                                         CodeCase{"0201", 8}, CodeCase{"0403", 18}, CodeCase{"0302", 20},
                                         CodeCase{"0401", 15}, CodeCase{"0406", 21}, CodeCase{"0502", 22},
                                         CodeCase{"0205", -1}, CodeCase{"0101 ", -1}, CodeCase{"010", -1},
                                         CodeCase{"", -1}));

// ------------------------------------------------------------ selection

class ModelSelectTest : public testing::Test {
protected:
    // The logged board root is opened before anything logs, so the log file lies under it.
    // Deselecting first clears any model a previous test left in the global g_device_type.
    void SetUp() override {
        ASSERT_EQ(board_root_.open(), 0);
        board_install(std::make_unique<BoardIoSim>("", ""));
        actuation_deselect();
    }
    // Deselects again so the selected model does not carry into the next test.
    void TearDown() override {
        actuation_deselect();
    }
    // Reads the whole log on each call. Checks that need only new lines record its size beforehand
    // and cut the text there.
    std::string log_text() const { return testsupport::read_file(mylog_file_path()); }

    testsupport::LoggedBoardRoot board_root_;
};

TEST_F(ModelSelectTest, KnownCodeSetsTheModelUp) {
    // The code is the four characters after the two-character prefix: "12010100001234" selects
    // "0101".
    device_model_select("12010100001234");
    EXPECT_FALSE(device_name_exists_failed());
    EXPECT_EQ(g_device_type.load(), 101);
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("开始初始化了"));
    EXPECT_THAT(log, HasSubstr("使用大车，型号0101"));
    EXPECT_THAT(log, HasSubstr("判断成功了"));
    EXPECT_THAT(log, Not(HasSubstr("没有找到设备号")));
}

class ModelNotRecognisedTest : public ModelSelectTest, public testing::WithParamInterface<const char*> {};

TEST_P(ModelNotRecognisedTest, FlagsTheCodeAndSetsNoModel) {
    device_model_select("12010100001234");  // a recognised selection first: the flag must be set anew
    // Deselecting resets g_device_type to 0. The failure flag, however, must come only from the
    // selection below.
    actuation_deselect();
    device_model_select(GetParam());
    EXPECT_TRUE(device_name_exists_failed());
    // An unrecognised number leaves the unselected value 0, not the model selected earlier.
    EXPECT_EQ(g_device_type.load(), 0);
    EXPECT_THAT(log_text(), HasSubstr("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"));
}

INSTANTIATE_TEST_SUITE_P(Numbers, ModelNotRecognisedTest,
                         testing::Values("12020100001234",  // 0201: registered without a model
                                         "12999900001234",  // not registered
                                         "12010",           // shorter than 6: code "010"
                                         "12", ""));

TEST_F(ModelSelectTest, JudgeTakesTheRegistryIndexNotTheModelNumber) {
    // Takes registry index 15, not a model number. Both calls return 0, so only the failure flag
    // tells the recognised call from the unrecognised one.
    EXPECT_EQ(device_judg(15, "0401"), 0);
    EXPECT_FALSE(device_name_exists_failed());
    EXPECT_THAT(log_text(), HasSubstr("使用型号0401"));
    EXPECT_EQ(device_judg(101, "0101"), 0);  // 101 is a model number, no registry index
    EXPECT_TRUE(device_name_exists_failed());
}

TEST_F(ModelSelectTest, GimbalCodesShareADisplayNameButNotAModel) {
    // The shared name does not merge the two codes: they still select separately and keep separate
    // registry indexes.
    EXPECT_STREQ(device_display_name("0401"), device_display_name("0404"));
    device_model_select("12040100001234");
    EXPECT_FALSE(device_name_exists_failed());
    device_model_select("12040400001234");
    EXPECT_FALSE(device_name_exists_failed());
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("使用型号0401"));
    EXPECT_THAT(log, HasSubstr("使用型号0404"));
    EXPECT_NE(registry_index_of("0401"), registry_index_of("0404"));
}

// What every code of the product line selects, and the lines it logs
// between "开始初始化了" and "判断成功了".
TEST_F(ModelSelectTest, EveryCodeKeepsItsOutcome) {
    struct Case {
        const char* code;
        bool recognised;
        int model;  // g_device_type afterwards
        // Log lines after the level tag, strictly between "[INFO] 开始初始化了" and the first "[INFO]
        // 判断成功了", in order.
        std::vector<std::string> lines;
    };
    // Builds the gimbal models' lines: the optional power line, then three thread lines naming the
    // id without its leading zero, then the model's own line with its "[INFO] " tag added. For
    // "405" the thread line reads "PTZ driver task start (device 405)".
    const auto gimbal_start = [](const char* id, const char* power_line, const char* line) {
        std::vector<std::string> lines;
        if (power_line != nullptr) lines.emplace_back(power_line);
        lines.push_back("[INFO] PTZ_pwm_thread_init start");
        lines.push_back(std::string("[INFO] PTZ driver task start (device ") + id + ")");
        lines.push_back(std::string("[INFO] PTZ_thread_init ") + id + " success");
        lines.push_back(std::string("[INFO] ") + line);
        return lines;
    };
    // Code 0201 is registered without a model. It expects no model and only the error line, yet
    // the loop below still requires the success line after it.
    const std::vector<Case> cases = {
        {"0101", true, 101, {"[INFO] 使用大车，型号0101"}},
        {"0102", true, 102, {"[INFO] car0102 pin27 thread pool opened", "[INFO] 使用小车，型号0102"}},
        {"0103", true, 103, {"[INFO] 使用挖掘机，型号0103"}},
        {"0104", true, 104, {"[INFO] 使用推土机，使用型号0104"}},
        {"0105", true, 105, {"[INFO] 使用人坐超大车，型号0105"}},
        {"0106", true, 106, {"[INFO] 使用F1赛车（双电机大板），型号0106"}},
        {"0107", true, 107, {"[INFO] car0107 esc thread started (20ms tick, dedicated pthread)",
                             "[INFO] car0107 idle monitor thread pool opened", "[INFO] car0107 idle monitor task start",
                             "[INFO] car0107 idle monitor enabled: wakeup maneuver every 5min when idle",
                             "[INFO] 使用大众POLO R，型号0107"}},
        {"0201", false, 0, {"[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"}},
        {"0202", true, 202, {"[INFO] 使用型号0202"}},
        {"0203", true, 203, {"[INFO] 使用M1A2坦克，型号0203"}},
        {"0204", true, 204, {"[INFO] 使用美卡隆坦克，型号0204"}},
        {"0206", true, 206, {"[INFO] 使用水坦克，型号0206"}},
        {"0207", true, 207, {"[INFO] 使用射水弹坦克，型号0207"}},
        {"0301", true, 301, {"[INFO] 使用34号船，型号0301"}},
        {"0302", true, 302, {"[INFO] 使用ship0302船，型号0302"}},
        {"0401", true, 401, gimbal_start("401", nullptr, "使用型号0401")},
        {"0403", true, 403, {"[INFO] 使用定位设备0403"}},
        {"0404", true, 404, gimbal_start("404", nullptr, "使用型号0404")},
        {"0405", true, 405, gimbal_start("405", "[INFO] PTZ0405 init: gpio6 set HIGH", "使用云台0405，型号0405")},
        {"0406", true, 406, gimbal_start("406", "[INFO] PTZ0406 init: gpio6 set HIGH", "使用水枪炮台0406，型号0406")},
        {"0501", true, 501, {"[INFO] 使用型号0501"}},
        {"0502", true, 502, {"[WARN] arm0502: open " + board_path("/dev/ttyUSB0") + " failed: No such file or directory",
                             "[WARN] arm0502: init serial not present (set ARM0502_SERIAL if needed)",
                             "[INFO] 使用六自由度抓手机械臂(0502)，型号0502"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        actuation_deselect();
        // Only text written after this offset is parsed, so lines from earlier cases cannot match.
        const size_t before = log_text().size();
        // The device number is "12", the code and a fixed tail, so the code sits exactly where the
        // selection reads it.
        EXPECT_EQ(device_model_select((std::string("12") + c.code + "00001234").c_str()), c.recognised);
        EXPECT_EQ(device_name_exists_failed(), !c.recognised);
        EXPECT_EQ(g_device_type.load(), c.model);
        actuation_end_tasks();  // model 102's pin-27 task ends here
        actuation_write_rest();

        std::vector<std::string> lines;
        std::istringstream text(log_text().substr(before));
        for (std::string line; std::getline(text, line);) {
            // Keeps the text from the level tag on. For "… [INFO] 开始初始化了" this yields "[INFO]
            // 开始初始化了". Lines with no " [" are dropped.
            const size_t tag = line.find(" [");
            if (tag != std::string::npos) lines.push_back(line.substr(tag + 1));
        }
        // Both the start line and the success line must be present before the slice between them
        // is taken.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "[INFO] 开始初始化了");
        const auto end = std::find(lines.begin(), lines.end(), "[INFO] 判断成功了");
        ASSERT_NE(end, lines.end());
        // The slice begins after the start line, so a model's lines must follow it directly, and
        // nothing may come between them and the success line.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, end), c.lines);
    }
}

// ------------------------------------------------------------ display names

TEST(DisplayName, CodesWithoutAnEntryShowTheBoardName) {
    // A code registered without a model, an unknown code, an empty string and null all fall back
    // to the board name.
    EXPECT_STREQ(device_display_name("0201"), "香橙派");
    EXPECT_STREQ(device_display_name("9999"), "香橙派");
    EXPECT_STREQ(device_display_name(""), "香橙派");
    EXPECT_STREQ(device_display_name(nullptr), "香橙派");
}

TEST(DisplayName, EveryModelNameFitsWithTheShortCodeSuffix) {
    const char* codes[] = {"0101", "0102", "0103", "0104", "0105", "0106", "0107", "0202", "0203", "0204", "0206",
                           "0207", "0301", "0302", "0401", "0403", "0404", "0405", "0406", "0501", "0502"};
    for (const char* code : codes) {
        const char* name = device_display_name(code);
        EXPECT_STRNE(name, "香橙派") << code;
        // strlen counts bytes, so a multi-byte name counts at its encoded length. The name plus
        // the 7 bytes of a suffix like "AB-1234" must stay within 63.
        EXPECT_LE(std::strlen(name) + std::strlen("AB-1234"), 63u) << code;
    }
    // Guards against two models showing the same name, which the loop above cannot catch.
    EXPECT_STRNE(device_display_name("0101"), device_display_name("0102"));
}

}  // namespace
