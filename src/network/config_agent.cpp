// The agent's socket and receive loop. The socket is created close-on-exec,
// so no program the agent starts (the browser above all) can inherit it and
// hold the port; that is why the stream commands need not re-create it.
#include "network/config_agent.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/handles.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "network/lan_access.h"
#include "network/lan_firewall.h"

namespace {

constexpr int kPollSliceMs = 200;         // how soon the loop notices a stop
constexpr int64_t kRebindRetryMs = 1000;  // pause between attempts when the socket is gone

struct datagram_t {
    std::string data;
    sockaddr_in from{};
};

std::mutex s_wifi_config_sock_mutex;
UniqueFd s_wifi_config_sock;        // guarded by s_wifi_config_sock_mutex
std::deque<datagram_t> s_carried;   // queued on a replaced socket; guarded by the same mutex
std::atomic<bool> s_wifi_config_running{false};
std::thread s_wifi_config_thread;

int port() { return settings().lan_agent_udp_port; }

UniqueFd bind_socket() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        LOG_LIMITED(error, "WiFi配置助手: 创建 socket 失败: %s", std::strerror(errno));
        return fd;
    }
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        LOG_LIMITED(warn, "WiFi配置助手: SO_REUSEADDR 设置失败");
    // A re-created socket is bound while the old one still holds the port,
    // so nothing queued on the old one is lost.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG_LIMITED(error, "WiFi配置助手: 绑定端口 %d 失败: %s", port(), std::strerror(errno));
        fd.reset();
    }
    return fd;
}

bool receive_from(int fd, datagram_t& out) {
    char buf[kLanDatagramMax + 1];
    socklen_t len = sizeof out.from;
    const ssize_t n = ::recvfrom(fd, buf, kLanDatagramMax, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&out.from), &len);
    if (n < 0) return false;
    out.data.assign(buf, static_cast<size_t>(n));
    return true;
}

// The next datagram: one carried over from a replaced socket, else one that
// arrives within a poll slice. False when there is none yet.
bool next_datagram(datagram_t& out) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
        if (!s_carried.empty()) {
            out = std::move(s_carried.front());
            s_carried.pop_front();
            return true;
        }
        fd = s_wifi_config_sock.get();
    }
    if (fd < 0) {
        // No socket (a re-creation failed and nothing was left): try again after a pause.
        stop_wait_ms(kRebindRetryMs);
        wifi_config_agent_rebind_socket();
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollSliceMs);
    if (ready <= 0) {
        if (ready < 0 && errno != EINTR) LOG_LIMITED(error, "WiFi配置助手: recvfrom 失败: %s", std::strerror(errno));
        return false;
    }
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    // The socket may have been replaced meanwhile; its datagrams were carried over.
    if (s_wifi_config_sock.get() != fd) return false;
    if (receive_from(fd, out)) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LOG_LIMITED(error, "WiFi配置助手: recvfrom 失败: %s", std::strerror(errno));
    return false;
}

void log_identity() {
    my_zlog_info("WiFi配置助手对接服务已启动 (UDP)");
    const std::string id = lan_device_id();
    my_zlog_info("  设备号:   %s", id.c_str());
    if (id.size() == 14 && id != "00000000000000") {
        const std::string code = id.substr(2, 4);
        my_zlog_info("  类型:     %s (编码 %s)", lan_model_name(code).c_str(), code.c_str());
        my_zlog_info("  短码:     %s%s", id.substr(0, 2).c_str(), id.substr(10, 4).c_str());
    }
    my_zlog_info("  显示名称: %s", lan_device_name().c_str());
    my_zlog_info("  监听:     0.0.0.0:%d/udp", port());
    my_zlog_info("等待 App 连接...");
}

void wifi_config_agent_thread() {
    log_identity();
    while (s_wifi_config_running.load()) {
        datagram_t d;
        if (!next_datagram(d)) continue;
        const uint32_t source = ntohl(d.from.sin_addr.s_addr);
        // Hosts outside the board's networks get nothing at all, not even an
        // error: the agent hands out stored WiFi passwords.
        if (!lan_source_allowed(source) || !lan_rate_allow(source)) continue;
        bool is_json = false;
        JsonPtr request = lan_request_parse(d.data.data(), d.data.size(), &is_json);
        if (!request) {
            // Valid JSON without a string "cmd" is an unknown command: dropped
            // silently like any other.
            if (!is_json) LOG_LIMITED(warn, "WiFi配置助手: JSON 解析失败");
            continue;
        }
        lan_handle_request(d.from, request.get());
    }
}

}  // namespace

JsonPtr lan_request_parse(const char* data, size_t length, bool* is_json) {
    if (is_json != nullptr) *is_json = false;
    if (data == nullptr) return nullptr;
    const size_t n = length > kLanDatagramMax ? kLanDatagramMax : length;
    JsonPtr doc(cJSON_ParseWithLength(data, n));
    if (is_json != nullptr) *is_json = doc != nullptr;
    if (!cJSON_IsObject(doc.get()) || json_get_string(doc.get(), "cmd") == nullptr) return nullptr;
    return doc;
}

void lan_send_json(const sockaddr_in& to, const cJSON* reply) {
    const std::string text = json_print(reply);
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    if (!s_wifi_config_sock.valid()) return;
    ::sendto(s_wifi_config_sock.get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

int wifi_config_agent_rebind_socket() {
    UniqueFd fresh = bind_socket();
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    if (!fresh.valid()) return -1;  // the old socket, if any, keeps serving
    if (s_wifi_config_sock.valid()) {
        datagram_t d;
        while (receive_from(s_wifi_config_sock.get(), d)) s_carried.push_back(std::move(d));
    }
    s_wifi_config_sock = std::move(fresh);
    my_zlog_info("WiFi配置助手: UDP %d 已重新绑定", port());
    return 0;
}

int wifi_config_agent_start() {
    if (s_wifi_config_running.load()) return 0;
    lan_firewall_open_agent_port();
    {
        std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
        s_wifi_config_sock = bind_socket();
        if (!s_wifi_config_sock.valid()) return -1;
    }
    s_wifi_config_running.store(true);
    try {
        s_wifi_config_thread = std::thread(wifi_config_agent_thread);
    } catch (const std::system_error&) {
        my_zlog_error("WiFi配置助手: 创建线程失败");
        s_wifi_config_running.store(false);
        std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
        s_wifi_config_sock.reset();
        return -1;
    }
    return 0;
}

void wifi_config_agent_stop() {
    s_wifi_config_running.store(false);
    if (s_wifi_config_thread.joinable()) s_wifi_config_thread.join();
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    s_wifi_config_sock.reset();
    s_carried.clear();
}

int init_wifi_config_agent() { return wifi_config_agent_start(); }
