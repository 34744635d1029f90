/*
 * Answers the cloud's WiFi commands with JSON replies published to a shared report topic. Scan and
 * saved-list requests query the store on the calling thread and publish at once in a body/head
 * envelope. Save and delete requests parse their body, then hand a lambda to the store's task
 * queue, and the lambda reports its outcome through device_wifi_public_sendmqtt. The report topic
 * is the only shared state here: the app sets it under a mutex, and a copy is read for every
 * publish, including from the worker thread.
 */
#include "network/wifi_commands.h"

#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/mylog.h"
#include "core/publish.h"
#include "network/nmcli_parse.h"
#include "network/wifi_internal.h"
#include "network/wifi_store.h"

namespace {

// Serializes the app's topic update against replies published from the MQTT thread and the store's
// worker.
std::mutex s_topic_mutex;
std::string s_report_topic;  // guarded by s_topic_mutex

// Returns a copy, so the lock is released before the slow publish runs.
std::string report_topic() {
    std::lock_guard<std::mutex> lock(s_topic_mutex);
    return s_report_topic;
}

// Replies print "body" before "head", as every report of the device.
JsonPtr envelope(int type, cJSON* body) {
    // The document takes ownership of `body`, and the JsonPtr frees both. Adding "body" before
    // "head" fixes the printed member order.
    JsonPtr doc(cJSON_CreateObject());
    cJSON_AddItemToObject(doc.get(), "body", body);
    cJSON* head = cJSON_AddObjectToObject(doc.get(), "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    return doc;
}

void publish_formatted(const cJSON* doc) {
    // cJSON_Print gives indented text, or null when allocation fails; nothing is published in that
    // case.
    std::unique_ptr<char, JsonTextDeleter> text(cJSON_Print(doc));
    if (text) publish_to_all(report_topic().c_str(), text.get(), 0);
}

// Member names of the save and delete bodies match whatever their case.
std::string body_string(const cJSON* body, const char* name, bool& present) {
    const cJSON* m = cJSON_GetObjectItem(body, name);
    // `present` is false for a missing member and also for a non-string one (a number, say), and
    // an empty string is returned.
    present = cJSON_IsString(m);
    // Present values are truncated by cut_utf8 to kWifiNameMax.
    return present ? cut_utf8(m->valuestring, kWifiNameMax) : std::string();
}

}  // namespace

void wifi_commands_set_report_topic(const std::string& topic) {
    std::lock_guard<std::mutex> lock(s_topic_mutex);
    s_report_topic = topic;
}

void scan_wifi_json(const cJSON* /*body*/) {
    // Read before the scan, so the reported current network and the scan list come from separate
    // nmcli calls.
    const std::string current = get_current_wifi();
    bool started = false;
    const std::vector<visible_wifi_t> networks = wifi_scan_listing(started);
    // nmcli could not be started: the error is logged and no 3003 reply is sent.
    if (!started) {
        my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
        return;
    }
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "current_connected", current.c_str());
    cJSON* list = cJSON_AddArrayToObject(body, "available_wifi");
    for (const visible_wifi_t& n : networks) {
        // Weak networks are dropped: a signal of 49 is left out, 50 is kept.
        if (n.signal < kScanStrengthMin) continue;
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "ssid", n.ssid.c_str());
        cJSON_AddNumberToObject(item, "strength", n.signal);
        cJSON_AddItemToArray(list, item);
    }
    publish_formatted(envelope(3003, body).get());
}

void device_send_saved_wifi(const cJSON* /*body*/) {
    const std::string current = get_current_wifi();
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "current_connected", current.c_str());
    cJSON* list = cJSON_AddArrayToObject(body, "available_wifi");
    // Only names are sent; the stamps and any passwords stay in the store.
    for (const saved_wifi_t& e : collect_saved_wifi_entries()) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "ssid", e.name.c_str());
        cJSON_AddItemToArray(list, item);
    }
    publish_formatted(envelope(3012, body).get());
}

void device_wifi_public_sendmqtt(int status) {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddNumberToObject(body, "wifi_status", status);
    // Called from the worker thread after a save or delete, and from the MQTT thread when the
    // queue refuses a task.
    const std::string text = json_print(envelope(3010, body).get());
    publish_to_all(report_topic().c_str(), text.c_str(), 0);
}

bool wifi_save_body_parse(const cJSON* body, std::string& ssid, std::string& password) {
    bool has_ssid = false;
    bool has_password = false;
    ssid = body_string(body, "wifi_ssid", has_ssid);
    password = body_string(body, "wifi_password", has_password);
    // Both members must be strings; an empty-string password still counts as present and is passed
    // on to the worker.
    return has_ssid && has_password;
}

bool wifi_delete_body_parse(const cJSON* body, std::string& ssid) {
    bool has_ssid = false;
    ssid = body_string(body, "wifi_ssid", has_ssid);
    return has_ssid;
}

void device_wifi_rec_sava(const cJSON* body) {
    std::string ssid;
    std::string password;
    // Unparsable bodies are ignored without any reply.
    if (!wifi_save_body_parse(body, ssid, password)) return;
    // Recorded before queueing, so a delete already waiting in the queue sees it.
    wifi_record_save_request(ssid);
    // The lambda owns copies of both strings; `mutable` lets it overwrite its own password copy
    // once the worker has returned.
    auto task = [ssid, password]() mutable {
        const bool ok = wifi_save_worker(ssid, password);
        secure_clear(password);
        device_wifi_public_sendmqtt(ok ? kWifiSaved : kWifiSaveFailed);
    };
    // A refused task (its kind's queue already full) is answered with failure right away on the
    // calling thread.
    if (submit_wifi_task(std::move(task), "save wifi", WifiTaskKind::kSave) != 0)
        device_wifi_public_sendmqtt(kWifiSaveFailed);
}

void device_wifi_rec_delete(const cJSON* body) {
    std::string ssid;
    if (!wifi_delete_body_parse(body, ssid)) return;
    // Each outcome maps to one 3010 status, except kDropped, which stays silent.
    auto task = [ssid]() {
        switch (wifi_delete_worker(ssid)) {
            case WifiDeleteOutcome::kDeleted: device_wifi_public_sendmqtt(kWifiDeleted); break;
            case WifiDeleteOutcome::kProtected: device_wifi_public_sendmqtt(kWifiDeleteProtected); break;
            case WifiDeleteOutcome::kFailed: device_wifi_public_sendmqtt(kWifiDeleteFailed); break;
            case WifiDeleteOutcome::kDropped: break;  // a save of the same network overtook it: no reply
        }
    };
    // A refused delete is reported as a failed delete.
    if (submit_wifi_task(std::move(task), "delete wifi", WifiTaskKind::kDelete) != 0)
        device_wifi_public_sendmqtt(kWifiDeleteFailed);
}
