/*
 * Answers the LAN agent's stream debug commands with JSON replies sent back to the requester's
 * address. The streaming mode is read from the native_push hook on each request. In native mode,
 * URL updates and queries are refused, and a null hook counts as browser mode. A URL switch
 * happens only when stream_url_allowed_from_lan accepts the URL: https, at most 511 bytes, no
 * space or control byte, and a host found by url_host that exactly matches the allowed list. That
 * list comes from the stream_url_hosts setting, or from the stream page host hook when the setting
 * names none.
 */
#include "network/stream_debug.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/log_text.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "network/config_agent.h"
#include "network/network_hooks.h"

namespace {

constexpr const char* kNativeMode = "c_lang";
constexpr const char* kBrowserMode = "webrtc";
// The longest URL a LAN host may send; anything longer is rejected.
constexpr size_t kUrlMax = 511;

bool native_mode() {
    const network_hooks_t h = network_hooks();
    return h.native_push != nullptr && h.native_push();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The setting is split on commas, each entry trimmed of spaces and lower-cased; for example "
// A.com , b.org," gives "a.com" and "b.org".
std::vector<std::string> allowed_hosts() {
    std::vector<std::string> hosts;
    std::stringstream in(settings().stream_url_hosts);
    std::string item;
    while (std::getline(in, item, ',')) {
        // For an entry made only of spaces, find_first_not_of returns npos and the erase clears
        // the whole entry, so it is dropped.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) hosts.push_back(lower(item));
    }
    // The hook's host is used only when the setting yields no host. If the hook is missing or
    // returns "", the list stays empty and every URL is refused.
    if (hosts.empty()) {
        const network_hooks_t h = network_hooks();
        const std::string own = h.stream_page_host != nullptr ? lower(h.stream_page_host()) : std::string();
        if (!own.empty()) hosts.push_back(own);
    }
    return hosts;
}

}  // namespace

std::string url_host(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A user part ("evil@host") is not the host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : lower(authority.substr(0, close + 1));
    }
    // Everything from the first colon on, meaning the port, is dropped.
    return lower(authority.substr(0, authority.find(':')));
}

bool stream_url_allowed_from_lan(const std::string& url) {
    // The scheme check ignores case. For a URL shorter than 8 bytes, substr returns fewer bytes
    // and the comparison fails.
    if (url.size() > kUrlMax || lower(url.substr(0, 8)) != "https://") return false;
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return false;
    const std::string host = url_host(url);
    if (host.empty()) return false;
    const std::vector<std::string> hosts = allowed_hosts();
    // Only an exact host match passes, so a subdomain of an allowed host is refused.
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

void stream_debug_send_url_result(const sockaddr_in& to, bool success, const std::string& message,
                                  const std::string& url) {
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", "stream_url_result");
    cJSON_AddBoolToObject(r.get(), "success", success);
    // "message" is sent only when it is non-empty, and "url" only on success.
    if (!message.empty()) cJSON_AddStringToObject(r.get(), "message", message.c_str());
    if (success) cJSON_AddStringToObject(r.get(), "url", url.c_str());
    lan_send_json(to, r.get());
}

void stream_debug_handle_mode_query(const sockaddr_in& from) {
    const char* mode = native_mode() ? kNativeMode : kBrowserMode;
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", "stream_mode_response");
    cJSON_AddStringToObject(r.get(), "mode", mode);
    lan_send_json(from, r.get());
    my_zlog_info("推流调试: stream_mode_query -> mode=%s", mode);
}

void stream_debug_handle_url_update(const sockaddr_in& from, const cJSON* request) {
    if (native_mode()) {
        stream_debug_send_url_result(from, false, "当前为 C 语言推流，不支持切换网址，请修改设备配置", "");
        LOG_LIMITED(warn, "推流调试: stream_url_update 拒绝（c_lang 模式）");
        return;
    }
    const char* url = json_get_string(request, "url");
    if (url == nullptr || url[0] == '\0') {
        stream_debug_send_url_result(from, false, "缺少有效的 url 字段", "");
        return;
    }
    my_zlog_info("推流调试: 收到 stream_url_update url=%s", log_printable(url).c_str());
    const network_hooks_t h = network_hooks();
    std::string opened;
    // Short-circuits: the switch runs only for an allowed URL with the hook present, and it must
    // return 0. The reply reports `opened`, as the hook sets it, rather than the requested URL.
    const bool ok = stream_url_allowed_from_lan(url) && h.browser_switch != nullptr && h.browser_switch(url, &opened) == 0;
    if (!ok) {
        stream_debug_send_url_result(from, false, "推流网址切换失败", "");
        my_zlog_warn("推流调试: 推流网址切换失败");
        return;
    }
    stream_debug_send_url_result(from, true, "推流网址已切换", opened);
    my_zlog_info("推流调试: 推流网址切换成功 -> %s", log_printable(opened).c_str());
}

void stream_debug_handle_url_query(const sockaddr_in& from) {
    my_zlog_info("推流调试: 收到 stream_url_query");
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", "stream_url_response");
    if (native_mode()) {
        cJSON_AddBoolToObject(r.get(), "success", false);
        cJSON_AddBoolToObject(r.get(), "running", false);
        cJSON_AddStringToObject(r.get(), "message", "当前为 C 语言推流，不支持查询推流网址");
        lan_send_json(from, r.get());
        my_zlog_warn("推流调试: stream_url_query 拒绝（c_lang 模式）");
        return;
    }
    const network_hooks_t h = network_hooks();
    std::string url;
    bool running = false;
    // Without the hook, running stays false, and the reply says the browser has not started.
    if (h.browser_url_info != nullptr) h.browser_url_info(url, &running);
    // The URL is cleared when the browser is not running, so a stale page is never reported.
    if (!running) url.clear();
    cJSON_AddBoolToObject(r.get(), "success", true);
    cJSON_AddBoolToObject(r.get(), "running", running);
    cJSON_AddStringToObject(r.get(), "url", url.c_str());
    cJSON_AddStringToObject(r.get(), "message", running ? "当前推流网址" : "浏览器未启动");
    lan_send_json(from, r.get());
    my_zlog_info("推流调试: stream_url_query -> running=%d url=%s", running ? 1 : 0, log_printable(url).c_str());
}
