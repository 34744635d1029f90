// Page refresh: a reload key sent to every browser window through xdotool.
// Requests come from broker threads and must not wait for the window tool,
// so the work runs on a one-thread pool; at most one request per 20 s is
// accepted, the check and the new deadline taken under one lock so two
// threads can never both pass it.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/thread_pool.h"
#include "streaming/browser.h"
#include "streaming/browser_internal.h"

namespace {

constexpr int kRefreshCooldownS = 20;
constexpr int64_t kRefreshCooldownUs = kRefreshCooldownS * 1'000'000LL;
constexpr size_t kWindowIdMax = 31;
constexpr std::chrono::seconds kWindowToolTimeout{10};

std::mutex s_refresh_cool_mutex;
bool s_refresh_armed = false;           // guarded by s_refresh_cool_mutex
int64_t s_refresh_next_allowed_us = 0;  // monotonic; guarded by s_refresh_cool_mutex

std::mutex s_refresh_pool_mutex;
thread_pool_t* s_refresh_pool = nullptr;  // guarded by s_refresh_pool_mutex

std::mutex s_native_mutex;
browser_native_push_t s_native;  // guarded by s_native_mutex

browser_native_push_t native_push() {
    std::lock_guard<std::mutex> lock(s_native_mutex);
    return s_native;
}

bool native_switched_on(const browser_native_push_t& push) {
    return push.switched_on != nullptr && push.switched_on();
}

bool native_running(const browser_native_push_t& push) {
    return native_switched_on(push) && push.running != nullptr && push.running();
}

std::mutex s_refresh_run_mutex;  // held for a whole refresh
std::mutex s_refresh_stat_mutex;
int s_refresh_cam_enter_count = 0;  // guarded by s_refresh_stat_mutex
int s_refresh_cam_fail_count = 0;   // guarded by s_refresh_stat_mutex

int count_failure() {
    std::lock_guard<std::mutex> lock(s_refresh_stat_mutex);
    return ++s_refresh_cam_fail_count;
}

CommandResult window_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions options;
    options.timeout = kWindowToolTimeout;
    options.environment = browser_display_environment();
    return run_command(argv, options);
}

// A window id goes back to xdotool as an argument: only a plain number is used.
bool window_id_valid(const std::string& id) {
    return !id.empty() && id.size() <= kWindowIdMax && id.find_first_not_of("0123456789") == std::string::npos;
}

void refresh_cam_worker_task(void* /*arg*/) {
    std::lock_guard<std::mutex> run(s_refresh_run_mutex);
    int enter = 0;
    {
        std::lock_guard<std::mutex> lock(s_refresh_stat_mutex);
        enter = ++s_refresh_cam_enter_count;
    }
    my_zlog_info("refresh_cam(async worker): start enter=%d", enter);
    const CommandResult search = window_tool({"search", "--class", "chromium-browser"});
    if (search.status == -1) {
        my_zlog_error("refresh_cam outcome=FAIL reason=popen total_fail=%d enter=%d", count_failure(), enter);
        return;
    }
    int refreshed = 0;
    int failed = 0;
    for (const std::string& id : search.lines) {
        if (!window_id_valid(id)) continue;
        if (window_tool({"windowactivate", id, "key", "Ctrl+r"}).status != 0) {
            my_zlog_warn("refresh_cam window command fail, window id:%s", id.c_str());
            ++failed;
        } else {
            ++refreshed;
        }
    }
    if (refreshed == 0) {
        my_zlog_warn("refresh_cam outcome=FAIL reason=no_chromium_window total_fail=%d enter=%d", count_failure(), enter);
    } else if (failed > 0) {
        const int total = count_failure();
        my_zlog_warn("refresh_cam outcome=FAIL reason=partial success=%d fail=%d total_fail=%d enter=%d", refreshed,
                     failed, total, enter);
    } else {
        my_zlog_info("refresh_cam outcome=OK windows=%d enter=%d", refreshed, enter);
    }
}

}  // namespace

void browser_set_native_push(const browser_native_push_t& push) {
    std::lock_guard<std::mutex> lock(s_native_mutex);
    s_native = push;
}

bool browser_native_push_running() { return native_running(native_push()); }

namespace {

// With the native push switched on there is no browser window: the refresh
// renews the push's peer session and keeps its signaling, so the phone's
// next offer is answered at once. A push between two runs has nothing to
// renew; that request takes no cooldown, so the first one after the restart
// gets through. The push takes the request over to its own loop, so the
// broker thread never waits here either.
void native_refresh(const browser_native_push_t& push) {
    {
        std::lock_guard<std::mutex> cool(s_refresh_cool_mutex);
        const int64_t now = clock_get().monotonic_us();
        if (s_refresh_armed && now < s_refresh_next_allowed_us) return;
        if (push.running == nullptr || !push.running()) {
            LOG_LIMITED(warn, "refresh_cam webrtcpush: not running (wait thread_open_browser restart)");
            return;
        }
        s_refresh_armed = true;
        s_refresh_next_allowed_us = now + kRefreshCooldownUs;
    }
    if (push.soft_refresh != nullptr) push.soft_refresh();
    my_zlog_info("refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=%ds)", kRefreshCooldownS);
}

}  // namespace

void refresh_cam() {
    const browser_native_push_t push = native_push();
    if (native_switched_on(push)) {
        native_refresh(push);
        return;
    }
    {
        std::lock_guard<std::mutex> cool(s_refresh_cool_mutex);
        const int64_t now = clock_get().monotonic_us();
        if (s_refresh_armed && now < s_refresh_next_allowed_us) return;
        {
            std::lock_guard<std::mutex> lock(s_refresh_pool_mutex);
            if (s_refresh_pool == nullptr) s_refresh_pool = thread_pool_init(1, 1);
            if (s_refresh_pool == nullptr) {
                my_zlog_error("refresh_cam outcome=FAIL reason=thread_pool_init errno=%s (未执行刷新)", std::strerror(errno));
                return;
            }
            if (thread_pool_add_task(s_refresh_pool, refresh_cam_worker_task, nullptr) != 0) {
                my_zlog_error("refresh_cam outcome=FAIL reason=thread_pool_add_task errno=%s (未执行刷新)",
                              std::strerror(errno));
                return;
            }
        }
        s_refresh_armed = true;
        s_refresh_next_allowed_us = now + kRefreshCooldownUs;
    }
    my_zlog_info("refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, cooldown=%ds)", kRefreshCooldownS);
}

void message_2_refresh(const cJSON* /*body*/) { refresh_cam(); }
void message_2012_refresh(const cJSON* /*body*/) { refresh_cam(); }

void browser_stop() {
    thread_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_refresh_pool_mutex);
        pool = s_refresh_pool;
        s_refresh_pool = nullptr;
    }
    thread_pool_destroy(pool);  // runs what is queued and joins the thread
    {
        std::lock_guard<std::mutex> cool(s_refresh_cool_mutex);
        s_refresh_armed = false;
        s_refresh_next_allowed_us = 0;
    }
    {
        std::lock_guard<std::mutex> lock(s_refresh_stat_mutex);
        s_refresh_cam_enter_count = 0;
        s_refresh_cam_fail_count = 0;
    }
    browser_forget_state();
}
