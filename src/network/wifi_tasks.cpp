// The cloud's queued saves and deletes on the store's one-thread pool, and
// the queries of the App's LAN agent.
#include <memory>
#include <mutex>

#include "core/log_text.h"
#include "core/log_limit.h"
#include "core/log_text.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/thread_pool.h"
#include "network/wifi_internal.h"
#include "network/wifi_store.h"

namespace {

constexpr int64_t kDeleteSettleMs = 2000;  // lets a save sent right after the delete overtake it

std::mutex s_wifi_pool_mutex;
ThreadPoolPtr s_wifi_pool;  // guarded by s_wifi_pool_mutex; created on first use
// Queued or running tasks per kind, guarded by s_wifi_pool_mutex. The queue
// has one worker and every delete first waits 2 s, so an unbounded flood of
// deletes from the cloud would hold a real save back for hours. Deletes get
// a small bound of their own and saves a larger one: a save then waits
// behind at most kWifiDeletesPendingMax deletes, whatever the cloud sends.
// A refused task gets its kind's failure reply from the caller.
int s_pending[2] = {0, 0};

int pending_max(WifiTaskKind kind) {
    return kind == WifiTaskKind::kDelete ? kWifiDeletesPendingMax : kWifiSavesPendingMax;
}

struct wifi_task_t {
    std::function<void()> run;
    WifiTaskKind kind;
};

void run_wifi_task(void* arg) {
    std::unique_ptr<wifi_task_t> task(static_cast<wifi_task_t*>(arg));
    task->run();
    std::lock_guard<std::mutex> lock(s_wifi_pool_mutex);
    --s_pending[static_cast<int>(task->kind)];
}

// The stored password, else the factory one for the factory network.
std::string password_for(const std::string& name) {
    std::string psk;
    if (read_wifi_psk_from_profile(name, psk) == 0) return psk;
    return name == settings().wifi_factory_ssid ? settings().wifi_factory_password : std::string();
}

bool in_saved_list(const std::string& ssid) {
    if (ssid.empty()) return false;
    for (const saved_wifi_t& e : collect_saved_wifi_entries())
        if (e.name == ssid) return true;
    return false;
}

}  // namespace

int submit_wifi_task(std::function<void()> task, const char* label, WifiTaskKind kind) {
    std::lock_guard<std::mutex> lock(s_wifi_pool_mutex);
    int& pending = s_pending[static_cast<int>(kind)];
    if (pending >= pending_max(kind)) {
        LOG_LIMITED(warn, "%s: WiFi 任务队列已满(%d)，拒绝新请求", label, pending);
        return -1;
    }
    if (!s_wifi_pool) s_wifi_pool.reset(thread_pool_init(1, 1));
    if (!s_wifi_pool) {
        my_zlog_error("%s: wifi thread pool init failed", label);
        return -1;
    }
    auto owned = std::make_unique<wifi_task_t>();
    owned->run = std::move(task);
    owned->kind = kind;
    if (thread_pool_add_task(s_wifi_pool.get(), run_wifi_task, owned.get()) != 0) {
        my_zlog_error("%s: thread_pool_add_task failed", label);
        return -1;
    }
    owned.release();  // the task frees itself
    ++pending;
    return 0;
}

bool wifi_save_worker(const std::string& ssid, const std::string& password) {
    return orange_pi_save_wifi(ssid, password) == 0;
}

WifiDeleteOutcome wifi_delete_worker(const std::string& ssid) {
    if (!stop_wait_ms(kDeleteSettleMs)) return WifiDeleteOutcome::kDropped;
    if (!ssid.empty() && wifi_save_recently_requested(ssid)) {
        my_zlog_info("兼容同名保存: 忽略迟到/重复的删除请求: %s", log_printable(ssid).c_str());
        return WifiDeleteOutcome::kDropped;
    }
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    std::string psk;
    if (read_wifi_psk_from_profile(ssid, psk) == 0 && !psk.empty()) wifi_remember_deleted_password(ssid, psk);
    secure_clear(psk);
    const int rc = device_wifi_delete_saved_profile(ssid);
    if (rc == 0) {
        my_zlog_info("删除成功");
        return WifiDeleteOutcome::kDeleted;
    }
    if (rc == -2) return WifiDeleteOutcome::kProtected;
    my_zlog_info("删除失败");
    return WifiDeleteOutcome::kFailed;
}

JsonPtr app_wifi_list_query() {
    JsonPtr list(cJSON_CreateArray());
    if (!list) return list;
    get_current_wifi();
    const std::string& factory = settings().wifi_factory_ssid;
    for (const saved_wifi_t& e : collect_saved_wifi_entries()) {
        cJSON* item = cJSON_CreateObject();
        if (item == nullptr) break;
        std::string psk = password_for(e.name);
        cJSON_AddStringToObject(item, "ssid", e.name.c_str());
        cJSON_AddStringToObject(item, "password", psk.c_str());
        secure_clear(psk);
        cJSON_AddBoolToObject(item, "active", wifi_profile_is_in_use(e.name));
        cJSON_AddBoolToObject(item, "protected", e.name == factory);
        cJSON_AddItemToArray(list.get(), item);
    }
    return list;
}

int app_wifi_check_saved(const std::string& ssid) { return in_saved_list(ssid) ? 0 : -1; }

int app_wifi_switch(const std::string& ssid) {
    if (!in_saved_list(ssid)) return -1;
    std::string psk = password_for(ssid);
    const int rc = orange_pi_connect_wifi(ssid, psk);
    secure_clear(psk);
    if (rc != 0) {
        my_zlog_error("app_wifi_switch: WiFi 已保存但连接失败 SSID=%s", log_printable(ssid).c_str());
        return -2;
    }
    return 0;
}

int app_wifi_delete(const std::string& ssid) {
    if (ssid.empty()) return -1;
    if (ssid == settings().wifi_factory_ssid) return -2;
    return device_wifi_delete_saved_profile(ssid) == 0 ? 0 : -1;
}

void wifi_store_stop() {
    ThreadPoolPtr pool;
    {
        std::lock_guard<std::mutex> lock(s_wifi_pool_mutex);
        pool.swap(s_wifi_pool);
    }
    pool.reset();  // runs what is queued (a stop cuts the delete's wait short) and joins
}
