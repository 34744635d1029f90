// The start-up table. Each row's function belongs to its own subsystem; this
// file only orders them, announces stages, maps failures to exit codes and
// wires subsystems to one another where a step needs that.
#include "app/startup.h"

#include <iterator>
#include <memory>
#include <string>

#include "actuation/actuation.h"
#include "actuation/model.h"
#include "actuation/model_registry.h"
#include "actuation/report_topics.h"
#include "app/network_wiring.h"
#include "app/worker_threads.h"
#include "audio/language_packs.h"
#include "audio/prompts.h"
#include "audio/remote_playback.h"
#include "audio/sound_devices.h"
#include "core/https_client.h"
#include "core/mqtt_tls_files.h"
#include "core/mylog.h"
#include "core/service_status.h"
#include "core/settings.h"
#include "core/stop.h"
#include "device/cloud_config.h"
#include "device/device_id.h"
#include "maintenance/companion_deploy.h"
#include "maintenance/runtime_deps.h"
#include "messaging/authorization.h"
#include "messaging/dispatch.h"
#include "messaging/ipc_socket.h"
#include "messaging/mqtt_pool.h"
#include "platform/board_io.h"
#include "sensors/hardware_iic.h"
#include "sensors/heartbeat.h"
#include "streaming/browser.h"

namespace {

// What choosing the board backend had to say, kept for the "wiringpi" step:
// the first choice may happen before the logger is open.
std::string s_board_warning;

// Chooses the board backend from the settings, installs it and sets it up,
// once per run: the first step that needs the board does it. `error` says why
// when it fails (-1).
int board_ready(std::string& error) {
    if (board_installed()) return 0;
    const Settings& s = settings();
    std::unique_ptr<BoardIo> io = board_io_create(s.board_io, s.board_trace, s.board_inputs, error, s_board_warning);
    if (!io) return -1;
    if (io->wiringPiSetup() == -1) return -1;  // the step's own line says it
    board_install(std::move(io));
    return 0;
}

int init_wiringpi() {
    std::string error;
    const int rc = board_ready(error);
    if (!s_board_warning.empty()) my_zlog_warn("%s", s_board_warning.c_str());
    s_board_warning.clear();
    if (rc != 0 && !error.empty()) my_zlog_error("%s", error.c_str());
    return rc;
}

// Hardware PWM keeps its last pulse when the process dies, so a vehicle whose
// agent crashed mid-drive drives on until someone writes its rest values.
// This step does that before any wait of start-up (network time, sound,
// settling): the model of the number already on the board, if there is one.
int rest_on_start() {
    const std::string number = device_id_read_now();
    if (number.empty()) return 0;
    std::string error;
    if (board_ready(error) != 0) {
        log_early("WARN", "rest on start: no board (%s)", error.c_str());
        return 0;
    }
    if (actuation_rest_on_start(number.c_str())) log_early("INFO", "rest values written for device %s", number.c_str());
    return 0;
}

// The prompt language saved on the board, then the speaker and microphone.
int init_audio_runtime() {
    audio_init_offline_language();
    if (audio_init() == 0) my_zlog_info("音频命令执行初始化成功");
    return 0;
}

// The audio code asks the cloud for the region language and probes getConfig
// through these; both live in the device subsystem.
int fetch_region_language_for_audio() {
    const int rc = device_fetch_region_language();
    if (rc == 0) audio_set_language(cloud_region_language().c_str());
    return rc;
}

std::string device_number_for_audio() {
    const char* number = device_id_function();
    return number != nullptr ? number : "";
}

int init_device_topic() { return device_mqtt_topic_init(device_model_select); }

// Everything the broker pool needs from identity, cloud and settings, handed
// over once the cloud has named the brokers.
void configure_broker_pool() {
    const Settings& s = settings();
    mqtt_pool_options_t options;
    options.hosts = cloud_config_brokers();
    options.port = s.mqtt_tls ? s.mqtt_tls_port : s.mqtt_port;
    options.tls = s.mqtt_tls;
    const MqttTlsFiles tls_files = mqtt_tls_files(s);
    options.tls_ca_file = tls_files.ca_file;
    options.tls_cert_file = tls_files.cert_file;
    options.tls_key_file = tls_files.key_file;
    options.tls_problems = mqtt_tls_problems(s);
    options.username = s.mqtt_username;
    options.password = s.mqtt_password;
    options.device_number = device_id_function();
    options.subscribe_topics = {mqtt_topic_app2dev_number(), mqtt_topic_ser2dev_number()};
    options.notice_topic = mqtt_topic_dev2app_number();
    options.number_topic = mqtt_topic_pure_number();
    options.on_message = dispatch_envelope_text;
    mqtt_pool_configure(options);
}

// The reports of the vehicle: verification requests and the heartbeat go to
// the topics of this identity; the angle report to turret tanks only.
void configure_reports() {
    verify_set_topic(mqtt_topic_pure_number());
    heartbeat_config_t config;
    config.device_to_app_topic = mqtt_topic_dev2app_number();
    config.device_number_topic = mqtt_topic_pure_number();
    config.app_to_device_topic = mqtt_topic_app2dev_number();
    config.version = program_version;
    const model_t* row = device_model_row(device_id_function());
    config.reports_turret_angle = row != nullptr && row->reports_turret_angle;
    heartbeat_configure(config);
    audio_set_report_topic(mqtt_topic_pure_number());
    actuation_set_device_number(mqtt_topic_pure_number());
    audio_cloud_hooks_t hooks;
    hooks.fetch_region_language = fetch_region_language_for_audio;
    hooks.device_number = device_number_for_audio;
    audio_install_cloud_hooks(hooks);
}

int init_mqtt_video() {
    const int rc = http_mqtt_video_init();
    if (rc != 0) return rc;
    // The getConfig answer may name the region's language for the prompts.
    audio_set_language(cloud_region_language().c_str());
    configure_broker_pool();
    configure_reports();
    browser_configure(cloud_config_snapshot().video_url, mqtt_topic_pure_number());
    return 0;
}

// The companion step reads the streaming mode and download links from the
// same getConfig exchange as the cloud configuration.
constexpr long kCompanionConfigTimeout_s = 30;
constexpr long kCompanionConnectTimeout_s = 10;

int fetch_companion_config(std::string& body, std::string& error) {
    const std::string url = settings().api_base_url + "/device/getConfig?deviceNo=" + url_escape(device_id_function());
    return https_get(url, body, error, kCompanionConfigTimeout_s, kCompanionConnectTimeout_s) == 0 ? 0 : -1;
}

int init_relaycam_deploy() {
    companion_source_t source;
    source.fetch_config = fetch_companion_config;
    source.device_number = device_id_function() != nullptr ? device_id_function() : "";
    return relaycam_deploy_check_and_update(source);
}

// clang-format off
const init_step_t s_init_steps[] = {
    // stage name               function                    fatal  exit  failure message
    {0, "rest_on_start",        rest_on_start,              false, 0,    "rest on start failed"},
    {0, "log",                  mylog_init,                 true,  -1,   "日志初始化失败，错误代码"},
    {1, "wiringpi",             init_wiringpi,              true,  -2,   "WiringPi setup failed!"},
    {1, "audio_config",         audio_config_init,          false, 0,    "音频配置初始化失败"},
    {1, "audio",                init_audio_runtime,         false, 0,    "音频初始化失败"},
    {2, "device_id",            device_id_file_init,        true,  -3,   "设备id读取失败"},
    {2, "device_topic",         init_device_topic,          true,  -4,   "设备id判断失败"},
    {2, "wifi_autoconfig",      init_network_autoconfig,    true,  -5,   "网络配网失败"},
    {3, "hardware_iic",         hardware_iic_init,          true,  -7,   "硬件iic初始化失败"},
    {3, "shot_cooling",         device_shot_cooling_init,   false, 0,    "该设备没有冷却"},
    {4, "runtime_deps",         runtime_deps_ensure,        false, 0,    "运行时依赖检查/安装失败"},
    {4, "request_data",         request_date,               true,  -5,   "请求数据失败"},
    {4, "mqtt_video",           init_mqtt_video,            true,  -6,   "请求mqtt服务器和video数据失败"},
    {4, "relaycam_deploy",      init_relaycam_deploy,       false, 0,    "relaycam 程序检查/部署失败"},
    {4, "ipc_unix_server",      init_ipc_unix_server,       true,  -8,   "IPC Unix Socket Server 启动失败"},
    {4, "wifi_config_agent",    init_network_config_agent,  false, 0,    "WiFi配置助手UDP服务启动失败"},
    {5, "worker_threads",       init_worker_threads,        true,  -7,   "多线程初始化失败"},
};
// clang-format on

// Each step gets the unit's TimeoutStartSec from its own start: a later step
// is not cut short because an earlier one waited long (its waits asked the
// service manager for their own time).
constexpr int64_t kStepBudgetMs = 120000;

const char* const s_stage_names[] = {"core", "platform_driver", "app", "device_driver", "module_service", "runtime"};

}  // namespace

const char* startup_stage_name(int stage) {
    if (stage < 0 || stage >= static_cast<int>(std::size(s_stage_names))) return "unknown";
    return s_stage_names[stage];
}

int startup_run_table(const init_step_t* steps, int count) {
    int previous_stage = -1;
    for (int i = 0; i < count && !stop_requested(); ++i) {
        const init_step_t& step = steps[i];
        // The logger is not open before the first row, so it gets no stage line.
        if (i > 0 && step.stage != previous_stage) my_zlog_info("app init stage: %s", startup_stage_name(step.stage));
        previous_stage = step.stage;
        service_status_step((std::string("start-up: ") + step.name).c_str(), kStepBudgetMs);
        if (step.function() == 0) continue;
        // A step cut short by a stop request has not failed: the agent is ending.
        if (stop_requested()) break;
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

int startup_run() { return startup_run_table(s_init_steps, static_cast<int>(std::size(s_init_steps))); }

const init_step_t* startup_steps(int& count) {
    count = static_cast<int>(std::size(s_init_steps));
    return s_init_steps;
}
