#include "app/native_push_wiring.h"

#include "maintenance/runtime_deps.h"
#include "messaging/authorization.h"
#include "streaming/browser.h"
#include "streaming/webrtcpush.h"

namespace {

// The push needs nothing of the new driver: the notice itself is the news.
void driver_switched() { webrtcpush_notify_driver_switch(nullptr); }

}  // namespace

bool native_push_on() { return runtime_deps_use_webrtc_push(); }

bool native_push_running() { return native_push_on() && webrtcpush_is_running(); }

void native_push_wire() {
    browser_native_push_t push;
    push.switched_on = native_push_on;
    push.running = webrtcpush_is_running;
    push.soft_refresh = webrtcpush_request_soft_refresh;
    browser_set_native_push(push);
    verify_set_driver_switch_hook(driver_switched);
}
