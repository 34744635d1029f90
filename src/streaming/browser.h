// The browser video page: when neither the companion program nor the native
// push is chosen, a Chromium window on the board's desktop opens the cloud's
// stream page for this vehicle and streams the camera through the browser's
// own WebRTC. This module starts that browser as the desktop user, recognises
// it among the running processes, restarts it with a back-off, switches it to
// another page and refreshes it by sending a reload key to its windows.
#pragma once

#include <string>

// The page's base address (the cloud's "videoUrlForDevice") and the device
// number that completes it; set by the app once the cloud has answered.
void browser_configure(const std::string& base_url, const std::string& device_number);

// Automatic launch of base address + device number: 0 launched; -1 failed,
// refused or suppressed by a switch in progress.
int opencamsh();
// Launches the browser on `url` (under the launch lock): 0 when it is
// recognised running within 5 s, else -1.
int browser_launch_chromium(const std::string& url);
// True when a main browser process with a page exists.
bool is_browser_running();
// The address shown (see the implementation for the order of sources; ""
// when the browser does not run); 0. `running` receives the state.
int browser_get_stream_url_info(std::string& url, bool* running = nullptr);
// True when no switch is in progress and the back-off has passed.
bool browser_auto_restart_allowed();
void browser_begin_external_switch();
void browser_end_external_switch();
// Stops the browser and opens `url` (the device number appended when it ends
// with "="); 0 with the opened address in `opened` when given, else -1.
int browser_switch_stream_url(const std::string& url, std::string* opened = nullptr);

// The native push as the refresh sees it, installed by the app (a null
// member: no native push). While it is switched on there is no page to
// reload: a refresh renews the push's peer session instead.
struct browser_native_push_t {
    bool (*switched_on)() = nullptr;   // the native-push switch
    bool (*running)() = nullptr;       // its run is up
    void (*soft_refresh)() = nullptr;  // new peer session, signaling kept
};
void browser_set_native_push(const browser_native_push_t& push);
// The switch on and the run up.
bool browser_native_push_running();

// Queues a page refresh on the refresh thread, or with the native push on,
// asks the running push for a soft refresh (either at most one per 20 s).
void refresh_cam();
// The handlers of messages 2 (after authorization) and 2012.
struct cJSON;
void message_2_refresh(const cJSON* body);
void message_2012_refresh(const cJSON* body);

// True when `url` may be opened: http:// or https://, at most 511 bytes, no
// spaces or control characters, and a host from stream_url_hosts when set.
bool browser_url_acceptable(const std::string& url);

// The stop path: finishes a refresh in progress and forgets the addresses,
// counters and back-off (a later start in the same process begins anew).
void browser_stop();
