// The start-up table. Each row's function belongs to its own module; this
// file only orders them, announces stages and maps failures to exit codes.
#include "core/startup.h"

#include <memory>
#include <string>

#include "core/settings.h"
#include "core/worker_threads.h"
#include "device/cloud_config.h"
#include "device/device_id.h"
#include "device/ipc_socket.h"
#include "logger/mylog.h"
#include "platform/board_io.h"

namespace {

// Chooses the board backend from the settings, installs it and sets it up.
int init_wiringpi() {
    std::string error;
    std::unique_ptr<BoardIo> io =
        board_io_create(settings().board_io, settings().board_trace, settings().board_inputs, error);
    if (!io) {
        my_zlog_error("%s", error.c_str());
        return -1;
    }
    board_install(std::move(io));
    return board().wiringPiSetup() == -1 ? -1 : 0;
}

struct init_step_t {
    int stage;               // 0..5, announced when it changes
    const char* name;        // documentation only
    int (*function)();       // 0 = success
    bool fatal;              // failure stops start-up
    int exit_code;           // process exit code of a fatal failure (0 = stop the table only)
    const char* message;     // logged on failure (error if fatal, else warning)
};

// Rows join this table, in their fixed place, as their subsystems arrive.
// clang-format off
const init_step_t s_init_steps[] = {
    // stage name               function                    fatal  exit  failure message
    {0, "log",                  mylog_init,                 true,  -1,   "日志初始化失败，错误代码"},
    {1, "wiringpi",             init_wiringpi,              true,  -2,   "WiringPi setup failed!"},
    {2, "device_id",            device_id_file_init,        true,  -3,   "设备id读取失败"},
    {2, "device_topic",         device_mqtt_topic_init,     true,  -4,   "设备id判断失败"},
    {4, "request_data",         request_date,               true,  -5,   "请求数据失败"},
    {4, "mqtt_video",           http_mqtt_video_init,       true,  -6,   "请求mqtt服务器和video数据失败"},
    {4, "ipc_unix_server",      init_ipc_unix_server,       true,  -8,   "IPC Unix Socket Server 启动失败"},
    {5, "worker_threads",       init_worker_threads,        true,  -7,   "多线程初始化失败"},
};
// clang-format on

const char* const s_stage_names[] = {"core", "platform_driver", "app", "device_driver", "module_service", "runtime"};

}  // namespace

const char* startup_stage_name(int stage) {
    if (stage < 0 || stage >= static_cast<int>(std::size(s_stage_names))) return "unknown";
    return s_stage_names[stage];
}

int startup_run() {
    int previous_stage = -1;
    bool first = true;
    for (const init_step_t& step : s_init_steps) {
        // The logger is not open before the first row, so it gets no stage line.
        if (!first && step.stage != previous_stage) my_zlog_info("app init stage: %s", startup_stage_name(step.stage));
        first = false;
        previous_stage = step.stage;
        if (step.function() == 0) continue;
        if (!step.fatal) {
            my_zlog_warn("%s", step.message);
            continue;
        }
        my_zlog_error("%s", step.message);
        if (step.exit_code != 0) return step.exit_code;
        break;
    }
    return 0;
}
