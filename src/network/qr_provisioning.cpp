// Start-up QR provisioning. The picture lives in a private folder: in a
// world-writable place another local user could swap in a code naming their
// own network between the photograph and the decoding.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log_text.h"
#include "core/clock.h"
#include "core/command_runner.h"
#include "core/file_util.h"
#include "core/private_dir.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/service_status.h"
#include "core/settings.h"
#include "core/stop.h"
#include "network/network_hooks.h"
#include "network/nmcli_parse.h"
#include "network/offline_recovery.h"
#include "network/wifi_internal.h"
#include "network/wifi_store.h"

namespace {

// A fixed file name inside the folder from qr_picture_path, so each photograph replaces the last
// one.
constexpr const char* kPictureName = "wifi_scan.jpg";
constexpr const char* kPictureSize = "1280x720";
// The pause after a decode that joined nothing, before the next photograph.
constexpr int64_t kAfterDecodeMs = 500;
// The pause after a failed photograph keeps a missing camera from being polled in a tight loop.
constexpr int64_t kAfterCameraFailureMs = 5000;
constexpr int64_t kAfterDecoderFailureMs = 2000;
// The time limit for fswebcam, which also skips two frames (-S 2) before it shoots.
constexpr auto kCameraTimeout = std::chrono::seconds(20);
constexpr auto kDecoderTimeout = std::chrono::seconds(10);
// Each of apt-get update and apt-get install gets up to this long.
constexpr auto kInstallTimeout = std::chrono::minutes(10);
// The longest one turn of the provisioning loop takes: a reachability check,
// a recovery cycle (a prompt, a scan, up to three activations with their
// settling), a photograph, a decode and a join with its prompts. The service
// manager is told this (three times over) as the time until the next word.
constexpr int64_t kQrTurnMaxMs = 5 * 60 * 1000;
constexpr const char* kQrStatus = "offline: QR provisioning (show a WiFi code to the camera)";

// Installs what the camera loop needs, once per start; a failure only logs.
void ensure_tools() {
    std::vector<std::string> packages;
    if (!program_on_path("fswebcam")) {
        my_zlog_warn("未检测到 fswebcam，准备安装...");
        packages.push_back("fswebcam");
    }
    if (!program_on_path("zbarimg")) {
        my_zlog_warn("未检测到 zbar-tools，准备安装...");
        packages.push_back("zbar-tools");
    }
    // Either player is enough for the prompts, so the package is installed only when both are
    // absent.
    if (!program_on_path("paplay") && !program_on_path("ffplay")) {
        my_zlog_warn("未检测到 paplay 或 ffplay，准备安装 pulseaudio-utils...");
        packages.push_back("pulseaudio-utils");
    }
    if (packages.empty()) return;
    std::string list;
    for (const std::string& p : packages) list += " " + p;
    my_zlog_info("正在尝试自动安装依赖: %s (需要 sudo 权限)...", list.c_str());
    // The reported wait is twice kInstallTimeout (20 minutes), because update and install may each
    // run for the full ten.
    service_status_waiting(("installing packages:" + list).c_str(),
                           2 * std::chrono::duration_cast<std::chrono::milliseconds>(kInstallTimeout).count());
    CommandOptions options;
    options.capture_stdout = false;
    options.timeout = kInstallTimeout;
    std::vector<std::string> install = {"apt-get", "install", "-y"};
    install.insert(install.end(), packages.begin(), packages.end());
    // The && short-circuits, so install runs only after update succeeds. On failure the
    // provisioning still goes on, and the missing tools show up later as camera or decoder
    // failures.
    const bool ok = run_command(privileged_argv({"apt-get", "update"}), options).status == 0 &&
                    run_command(privileged_argv(install), options).status == 0;
    if (ok) {
        my_zlog_info("依赖安装成功！");
    } else {
        my_zlog_error("依赖安装失败，自动配网功能可能无法正常使用。");
    }
}

// Returns fswebcam's exit status, or the runner's status when fswebcam cannot run; 0 means a
// photograph was taken.
int take_picture(const std::string& path) {
    ::unlink(path.c_str());  // a stale picture must never be decoded again
    CommandOptions options;
    options.capture_stdout = false;
    options.timeout = kCameraTimeout;
    return run_command({"fswebcam", "-d", board_path(settings().camera_device), "-r", kPictureSize, "--no-banner",
                        "-S", "2", "-q", path},
                       options)
        .status;
}

// Tries each decoded line; true once a network named by a code was joined.
bool join_from_codes(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::string ssid;
        std::string password;
        // A line that is not a valid payload is skipped without any prompt.
        if (!qr_parse_payload(line, ssid, password)) continue;
        network_play_prompt("scanSuccessful.mp3");
        my_zlog_info("正在尝试连接 WiFi: %s ...", log_printable(ssid).c_str());
        const int rc = wifi_connect_unchecked(ssid, password);
        // The password copy is wiped as soon as the join returns, whether it succeeded or failed.
        secure_clear(password);
        if (rc == 0) {
            my_zlog_info("WiFi 连接成功！");
            network_prepare_audio();
            network_play_prompt("connectionSuccessful.mp3");
            return true;
        }
        my_zlog_warn("WiFi 连接失败");
        // After a failed join the loop moves on to the next decoded line, so several codes in one
        // picture are tried in order.
        network_play_prompt("connectionFailed.mp3");
    }
    return false;
}

}  // namespace

bool qr_parse_payload(const std::string& raw, std::string& ssid, std::string& password) {
    // Lines longer than kQrLineMax (1023 bytes) are rejected before JSON parsing.
    if (raw.empty() || raw.size() > kQrLineMax) return false;
    JsonPtr doc = json_parse(raw);
    if (!cJSON_IsObject(doc.get())) return false;
    const char* s = json_get_string(doc.get(), "s");
    const char* p = json_get_string(doc.get(), "p");
    if (s == nullptr || p == nullptr) return false;
    const size_t s_len = std::strlen(s);
    const size_t p_len = std::strlen(p);
    // An empty password passes, but the SSID must be 1..63 bytes. For example, {"s":"Home","p":""}
    // is accepted, and any extra keys are ignored.
    if (s_len == 0 || s_len > kWifiNameMax || p_len > kWifiNameMax) return false;
    ssid.assign(s, s_len);
    password.assign(p, p_len);
    return true;
}

std::string qr_picture_path() {
    const std::string dir = board_path(settings().qr_picture_dir);
    if (!private_dir_ensure(dir)) {
        my_zlog_error("扫码图片目录不安全，拒绝使用: %s", dir.c_str());
        return {};
    }
    return dir + "/" + kPictureName;
}

int check_and_autoconfig_wifi() {
    const network_hooks_t h = network_hooks();
    // The prompt language is set before any prompt can play.
    if (h.init_offline_language != nullptr) h.init_offline_language();
    ensure_tools();
    service_status_waiting("checking the internet connection", kQrTurnMaxMs);
    if (network_internet_reachable()) {
        my_zlog_info("网络连接正常，正在确定区域语言并检查音频资源...");
        network_prepare_audio();
        return 0;
    }
    my_zlog_warn("无法连接互联网，进入扫码配网模式 (拍照方案)。");
    my_zlog_warn("进入扫码循环，将每隔几秒提示一次...");
    const std::string picture = qr_picture_path();
    const int64_t period_us = kRecoveryPeriod_s * 1000000;
    bool checked = false;
    int64_t last_check_us = 0;
    bool camera_prompted = false;
    int64_t camera_prompt_us = 0;
    // Removes the picture so no photograph outlives provisioning, then yields the success value 0.
    const auto finish = [&picture]() {
        if (!picture.empty()) ::unlink(picture.c_str());
        return 0;
    };
    while (!stop_requested()) {
        service_status_waiting(kQrStatus, kQrTurnMaxMs);
        const int64_t now_us = clock_get().monotonic_us();
        // The first turn checks at once. Later turns check only after 40 s have passed, so a
        // recovery cycle does not run before every photograph.
        if (!checked || now_us - last_check_us >= period_us) {
            checked = true;
            last_check_us = now_us;
            if (network_internet_reachable()) {
                my_zlog_info("检测到网络已恢复，退出扫码模式。");
                network_prepare_audio();
                network_play_prompt("connectionSuccessful.mp3");
                return finish();
            }
            if (run_offline_recovery_cycle() == 1) return finish();
        }
        // An empty path, meaning the folder could not be made private, counts as a camera failure
        // (-1). The loop then keeps checking the internet every 40 s without taking photographs.
        const int status = picture.empty() ? -1 : take_picture(picture);
        if (status != 0) {
            LOG_LIMITED(error, "摄像头拍照失败 (fswebcam 返回 %d)，请检查设备连接。", status);
            const int64_t t = clock_get().monotonic_us();
            // The camera prompt plays at most once per 40 s, although failures repeat every 5 s.
            if (!camera_prompted || t - camera_prompt_us >= period_us) {
                camera_prompted = true;
                camera_prompt_us = t;
                network_play_prompt("noCameraDetected.mp3");
            }
            // The wait's result is ignored; after a stop, the loop condition ends the loop.
            stop_wait_ms(kAfterCameraFailureMs);
            continue;
        }
        CommandOptions options;
        options.timeout = kDecoderTimeout;
        options.max_lines = 64;
        const CommandResult decoded = run_command({"zbarimg", "--raw", "-q", picture}, options);
        // -1 means zbarimg could not run. Any other status passes whatever lines came back on to
        // join_from_codes.
        if (decoded.status == -1) {
            LOG_LIMITED(error, "无法执行 zbarimg！");
            stop_wait_ms(kAfterDecoderFailureMs);
            continue;
        }
        if (join_from_codes(decoded.lines)) return finish();
        stop_wait_ms(kAfterDecodeMs);
    }
    // Reached only when a stop was requested; the picture is removed before returning -1.
    finish();
    return -1;
}

int init_wifi_autoconfig() {
    // The provisioning result is dropped, so this start-up step never fails.
    check_and_autoconfig_wifi();
    return 0;
}
