// Builds without the native push: the supervisor refuses every run, so the
// video thread falls back to the browser page.
#if !VA_NATIVE_PUSH
#include "core/mylog.h"
#include "streaming/webrtcpush.h"

int webrtcpush_run_blocking(const webrtcpush_config_t& config) {
    if (config.use_native == nullptr || !config.use_native()) return -1;
    // Asked for but not built: give it up as after a fatal start failure.
    my_zlog_error("webrtcpush fatal: %s", "native push not built");
    if (config.disable_native != nullptr) config.disable_native();
    return -1;
}
bool webrtcpush_is_running() { return false; }
void webrtcpush_request_stop() {}
void webrtcpush_notify_fatal_failure(const std::string& reason) {
    if (!reason.empty()) my_zlog_error("webrtcpush fatal: %s", reason.c_str());
}
void webrtcpush_request_refresh() { my_zlog_warn("webrtcpush refresh skipped: push loop not running"); }
void webrtcpush_request_soft_refresh() { my_zlog_warn("webrtcpush soft refresh skipped: push loop not running"); }
#endif
