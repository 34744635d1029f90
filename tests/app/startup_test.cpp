// The start-up runner and the agent's own table: each row of the table run
// with its function failing (the others succeeding) gives that row's exit
// status, log level and message, and stops or goes on as the row says;
// stages are announced where they change.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/mylog.h"
#include "support/test_support.h"

namespace {

// Stand-ins for the step functions: step N records that it ran and fails
// when it is the chosen one.
int s_failing = -1;
std::vector<int> s_ran;

template <int N>
int step() {
    s_ran.push_back(N);
    return N == s_failing ? 1 : 0;
}

template <int... N>
constexpr std::array<int (*)(), sizeof...(N)> steps_of(std::integer_sequence<int, N...>) {
    return {step<N>...};
}
constexpr auto kStubs = steps_of(std::make_integer_sequence<int, 24>{});

class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(board_.open(), 0);
        s_failing = -1;
        s_ran.clear();
    }
    // Runs `rows` with every function replaced by a stand-in; row `failing` fails.
    int run(std::vector<init_step_t> rows, int failing) {
        for (size_t i = 0; i < rows.size(); ++i) rows[i].function = kStubs.at(i);
        s_failing = failing;
        s_ran.clear();
        offset_ = log().size();
        return startup_run_table(rows.data(), static_cast<int>(rows.size()));
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()); }
    std::string new_lines() const { return log().substr(offset_); }
    // The stage lines written by the last run, in order.
    std::vector<std::string> stage_lines() const {
        std::vector<std::string> out;
        const std::string text = new_lines();
        const std::string mark = "app init stage: ";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
            out.push_back(text.substr(at + mark.size(), text.find('\n', at) - at - mark.size()));
        return out;
    }

    testsupport::LoggedBoardRoot board_;
    size_t offset_ = 0;
};

TEST(StartupStageName, NamesOfTheSixStages) {
    const std::pair<int, const char*> cases[] = {
        {0, "core"},           {1, "platform_driver"}, {2, "app"},     {3, "device_driver"},
        {4, "module_service"}, {5, "runtime"},         {-1, "unknown"}, {6, "unknown"},
    };
    for (const auto& [stage, name] : cases) EXPECT_STREQ(startup_stage_name(stage), name) << stage;
}

// Every row of the agent's table, in order: stage, fatal flag, exit code and
// the message logged when it fails. The first row writes the rest values of
// a vehicle whose agent died mid-drive; it may fail without consequence.
TEST_F(StartupTest, TheAgentsTableRowByRow) {
    struct Row {
        const char* name;
        int stage;
        bool fatal;
        int exit_status;  // process status of a fatal failure (low eight bits of the code)
        const char* message;
    };
    // clang-format off
    const Row expected[] = {
        {"rest_on_start",     0, false, 0,   "rest on start failed"},
        {"log",               0, true,  255, "日志初始化失败，错误代码"},
        {"wiringpi",          1, true,  254, "WiringPi setup failed!"},
        {"audio_config",      1, false, 0,   "音频配置初始化失败"},
        {"audio",             1, false, 0,   "音频初始化失败"},
        {"device_id",         2, true,  253, "设备id读取失败"},
        {"device_topic",      2, true,  252, "设备id判断失败"},
        {"wifi_autoconfig",   2, true,  251, "网络配网失败"},
        {"hardware_iic",      3, true,  249, "硬件iic初始化失败"},
        {"shot_cooling",      3, false, 0,   "该设备没有冷却"},
        {"runtime_deps",      4, false, 0,   "运行时依赖检查/安装失败"},
        {"request_data",      4, true,  251, "请求数据失败"},
        {"mqtt_video",        4, true,  250, "请求mqtt服务器和video数据失败"},
        {"relaycam_deploy",   4, false, 0,   "relaycam 程序检查/部署失败"},
        {"ipc_unix_server",   4, true,  248, "IPC Unix Socket Server 启动失败"},
        {"wifi_config_agent", 4, false, 0,   "WiFi配置助手UDP服务启动失败"},
        {"worker_threads",    5, true,  249, "多线程初始化失败"},
    };
    // clang-format on
    int count = 0;
    const init_step_t* table = startup_steps(count);
    ASSERT_EQ(count, static_cast<int>(std::size(expected)));
    const std::vector<init_step_t> rows(table, table + count);

    // All succeed: every stage after the first is announced once, in order.
    EXPECT_EQ(run(rows, -1), 0);
    EXPECT_EQ(s_ran.size(), rows.size());
    EXPECT_EQ(stage_lines(), (std::vector<std::string>{"platform_driver", "app", "device_driver", "module_service",
                                                       "runtime"}));

    for (int i = 0; i < count; ++i) {
        const Row& e = expected[i];
        SCOPED_TRACE(e.name);
        ASSERT_STREQ(rows[static_cast<size_t>(i)].name, e.name);
        EXPECT_EQ(rows[static_cast<size_t>(i)].stage, e.stage);
        const int result = run(rows, i);
        EXPECT_EQ(result & 0xff, e.exit_status);
        EXPECT_EQ(result != 0, e.fatal);
        EXPECT_EQ(s_ran.size(), e.fatal ? static_cast<size_t>(i) + 1 : rows.size()) << "a fatal failure ends the table";
        const std::string line = std::string(e.fatal ? "[ERROR] " : "[WARN] ") + e.message + "\n";
        EXPECT_EQ(testsupport::count_of(new_lines(), line), 1) << line;
    }
}

// The runner itself: a stage line whenever the stage differs from the row
// before (also when it goes back), never for the first row; a fatal row
// with code 0 ends the table without an exit status.
TEST_F(StartupTest, StagesAreAnnouncedWhereTheyChange) {
    const std::vector<init_step_t> rows = {
        {0, "a", nullptr, false, 0, "a failed"},  {0, "b", nullptr, false, 0, "b failed"},
        {2, "c", nullptr, false, 0, "c failed"},  {2, "d", nullptr, true, 0, "d failed"},
        {1, "e", nullptr, false, 0, "e failed"},  {1, "f", nullptr, true, -9, "f failed"},
    };
    EXPECT_EQ(run(rows, -1), 0);
    EXPECT_EQ(stage_lines(), (std::vector<std::string>{"app", "platform_driver"}));

    EXPECT_EQ(run(rows, 3), 0) << "fatal with code 0";
    EXPECT_EQ(s_ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(testsupport::count_of(new_lines(), "[ERROR] d failed"), 1);

    EXPECT_EQ(run(rows, 5), -9);
    EXPECT_EQ(run(rows, 0), 0);
    EXPECT_EQ(testsupport::count_of(new_lines(), "[WARN] a failed"), 1);
    EXPECT_EQ(s_ran.size(), rows.size());
}

}  // namespace
