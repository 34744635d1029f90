// The driver-switch notice, in every build: it only needs to know whether a
// push is up, which builds without the native push answer with "no".
#include "core/log_limit.h"
#include "streaming/webrtcpush.h"

void* webrtcpush_notify_driver_switch(void* driver) {
    if (webrtcpush_is_running())
        LOG_LIMITED(info, "webrtcpush: driver switch, session kept (the new phone's offer replaces the peer)");
    return driver;
}
