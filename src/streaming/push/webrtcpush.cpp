#include "streaming/webrtcpush.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/mylog.h"
#include "core/stop.h"
#include "streaming/push/main_context.h"
#include "core/settings.h"
#include "streaming/push/rtc_client.h"
#include "streaming/push/signaling.h"
#include "streaming/push/stream_context.h"
#include "streaming/push/tls_database.h"

namespace {

constexpr int kFps = 24;
constexpr unsigned kMinBitrate = 1060000;
constexpr unsigned kMaxBitrate = 3000000;
constexpr unsigned kStopPollMs = 200;

// The current run, reachable from other threads (stop and refresh requests)
// only through this pointer; the record itself lives until the run's last
// user has let go.
std::mutex s_run_mutex;
std::shared_ptr<stream_context_t> s_run;  // guarded by s_run_mutex
std::atomic<bool> s_running{false};
void (*s_disable_native)() = nullptr;  // guarded by s_run_mutex: the current run's switch-off hook

std::shared_ptr<stream_context_t> current_run() {
    std::lock_guard<std::mutex> lock(s_run_mutex);
    return s_run;
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(board_path(path));
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

void choose_microphone(stream_context_t& app) {
    const std::string& setting = settings().microphone;
    if (setting == "none") {
        my_zlog_info("webrtcpush: microphone off (setting)");
        return;
    }
    if (setting != "auto" && !setting.empty()) {
        app.alsa_device = setting;
        app.audio_enabled = true;
        my_zlog_info("webrtcpush: microphone %s (setting)", setting.c_str());
        return;
    }
    std::string cards, pcm;
    read_text(settings().alsa_cards, cards);
    const bool have_pcm = read_text(settings().alsa_pcm, pcm);
    const std::string hw = pick_alsa_capture_hw(cards, pcm, have_pcm);
    if (hw.empty()) {
        my_zlog_warn("webrtcpush: no ALSA capture in /proc/asound/pcm, audio off");
        return;
    }
    my_zlog_info("webrtcpush: auto mic %s", hw.c_str());
    if (hw.rfind("hw:", 0) == 0) {
        app.alsa_device = "plug" + hw;
        my_zlog_info("webrtcpush ALSA: %s -> %s", hw.c_str(), app.alsa_device.c_str());
    } else {
        app.alsa_device = hw;
    }
    app.audio_enabled = true;
}

void publish(std::shared_ptr<stream_context_t> run, void (*disable_native)() = nullptr) {
    std::lock_guard<std::mutex> lock(s_run_mutex);
    s_run = std::move(run);
    s_disable_native = disable_native;
}

int fatal_exit(const webrtcpush_config_t& config, const char* reason) {
    publish(nullptr);
    my_zlog_error("webrtcpush fatal: %s", reason);
    if (config.disable_native != nullptr) config.disable_native();
    return -1;
}

// The per-run context is made the supervisor thread's default for the run,
// so the WebSocket, the camera's bus watch and every timer attach to it.
struct RunContext {
    GMainContext* ctx = g_main_context_new();
    RunContext() { g_main_context_push_thread_default(ctx); }
    ~RunContext() {
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;
};

}  // namespace

int webrtcpush_run_blocking(const webrtcpush_config_t& config) {
    if (config.use_native == nullptr || !config.use_native()) return -1;
    // Before any of the run's threads: they would otherwise race to
    // register the same GLib types.
    push_network_types_init();
    RunContext run_ctx;
    auto app = std::make_shared<stream_context_t>();
    app->main_ctx = run_ctx.ctx;
    app->device_number = config.device_number;
    app->video_device = settings().camera.empty() ? "auto" : settings().camera;
    choose_microphone(*app);
    app->main_loop = g_main_loop_new(run_ctx.ctx, FALSE);
    publish(app, config.disable_native);

    if (rtc_client_start(*app) != 0) {
        my_zlog_error("webrtcpush: libdatachannel sender start failed");
        g_main_loop_unref(app->main_loop);
        return fatal_exit(config, "libdatachannel sender start failed");
    }
    if (ws_signaling_start(*app) != 0) {
        my_zlog_error("webrtcpush: signaling start failed");
        rtc_client_stop(*app);
        ws_signaling_release(*app);
        g_main_loop_unref(app->main_loop);
        return fatal_exit(config, "signaling start failed");
    }
    s_running = true;
    my_zlog_info("webrtcpush libdatachannel started dev=%s device=%s fps=%d bitrate=%u..%u",
                 app->device_number.empty() ? "?" : app->device_number.c_str(), app->video_device.c_str(), kFps,
                 kMinBitrate, kMaxBitrate);
    // The agent's stop request ends the run too; polled, because a quit
    // issued before the loop starts running would be lost.
    GMainLoop* loop_ref = app->main_loop;
    ctx_timeout(run_ctx.ctx, kStopPollMs, [loop_ref] {
        if (stop_requested()) g_main_loop_quit(loop_ref);
        return true;
    });
    g_main_loop_run(app->main_loop);
    s_running = false;
    publish(nullptr);
    ws_signaling_stop(*app);
    rtc_client_stop(*app);
    ws_signaling_release(*app);
    // Sources still attached (the camera's bus watch is gone with it) die with the context.
    GMainLoop* loop = std::exchange(app->main_loop, nullptr);
    g_main_loop_unref(loop);
    my_zlog_info("webrtcpush exited");
    return 0;
}

bool webrtcpush_is_running() { return s_running.load(); }

void webrtcpush_notify_fatal_failure(const std::string& reason) {
    if (!reason.empty()) my_zlog_error("webrtcpush fatal: %s", reason.c_str());
    std::shared_ptr<stream_context_t> app;
    void (*disable)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_run_mutex);
        app = s_run;
        disable = s_disable_native;
    }
    if (disable != nullptr) disable();
    if (app && app->main_loop != nullptr) g_main_loop_quit(app->main_loop);
}

void webrtcpush_request_stop() {
    if (auto app = current_run())
        if (app->main_loop != nullptr) g_main_loop_quit(app->main_loop);
}

namespace {

// A refresh reaches the signaling client of a running push, else only a warning.
void request_refresh(const char* skipped, const char* taken, void (*refresh)(stream_context_t&)) {
    auto app = current_run();
    if (!app || !s_running) {
        my_zlog_warn("%s", skipped);
        return;
    }
    my_zlog_info("%s", taken);
    refresh(*app);
}

}  // namespace

void webrtcpush_request_refresh() {
    request_refresh("webrtcpush refresh skipped: push loop not running",
                    "webrtcpush refresh: reset pipeline + signaling (hard)", ws_signaling_request_refresh);
}

void webrtcpush_request_soft_refresh() {
    request_refresh("webrtcpush soft refresh skipped: push loop not running",
                    "webrtcpush soft refresh: reset pipeline only, keep WS", ws_signaling_request_soft_refresh);
}
