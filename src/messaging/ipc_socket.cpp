// Local command socket: programs on the board hand the agent a command without
// the cloud. They connect to a Unix stream socket, write one message envelope
// and close; the envelope runs exactly as if it had arrived over MQTT and
// nothing is sent back. One server thread serves one connection at a time.
#include "messaging/ipc_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/handles.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/time_util.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "messaging/dispatch.h"

namespace {

constexpr const char* kDefaultSocketPath = "/tmp/device_msg.sock";
constexpr size_t kMaxPathLen = sizeof(sockaddr_un{}.sun_path) - 1;  // 107
constexpr int kBacklog = 5;
constexpr size_t kMessageBytes = 4096;  // one read of at most 4095 bytes plus the NUL
// A client that connects and never writes must not hold the only server thread.
constexpr time_t kReadTimeoutS = 5;
// Pause after a failed accept so a lasting error (e.g. no descriptors left) does not spin.
constexpr int64_t kAcceptRetryMs = 100;


// s_server_mutex serialises start and stop; the running flag is also read by
// the server thread.
std::mutex s_server_mutex;
std::atomic<bool> s_running{false};
UniqueFd s_listen_fd;  // guarded by s_server_mutex
std::thread s_server_thread;

void handle_connection(int fd) {
    const timeval timeout{kReadTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[kMessageBytes - 1];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return;
    ipc_handle_message(buf, static_cast<size_t>(got));
}

void server_loop(int listen_fd) {
    while (s_running.load()) {
        UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            if (!s_running.load()) break;
            if (errno == EINTR) continue;
            LOG_LIMITED(warn, "IPC accept 失败");
            delay_ms(kAcceptRetryMs);
            continue;
        }
        handle_connection(conn.get());
    }
}

// Creates, binds and listens; the descriptor, or -1 after logging why.
int open_listener(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        my_zlog_error("unix socket 创建失败");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, kMaxPathLen);
    // A socket file left by an earlier run would make bind fail.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        my_zlog_error("unix socket 绑定失败");
        return -1;
    }
    // Local programs run as other users and must be able to connect.
    if (::chmod(path.c_str(), 0777) != 0) my_zlog_warn("设置 socket 文件权限失败");
    if (::listen(fd.get(), kBacklog) != 0) {
        my_zlog_error("unix socket 监听失败");
        return -1;
    }
    return fd.release();
}

}  // namespace

int ipc_handle_message(const char* data, size_t size) {
    if (data == nullptr || size == 0) return -1;
    char text[kMessageBytes];
    const size_t used = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, data, used);
    text[used] = '\0';
    const JsonPtr root = json_parse(text);
    if (!root) {
        LOG_LIMITED(warn, "IPC 收到无效 JSON");
        return -1;
    }
    return device_message_receive(root.get());
}

int init_ipc_unix_server() { return ipc_start_unix_server(nullptr); }

int ipc_start_unix_server(const char* path) {
    std::lock_guard<std::mutex> lock(s_server_mutex);
    if (s_running.load()) return 0;
    const std::string socket_path = path != nullptr ? std::string(path) : board_path(kDefaultSocketPath);
    if (socket_path.empty() || socket_path.size() > kMaxPathLen) {
        my_zlog_error("unix socket 路径无效: %s", socket_path.c_str());
        return -1;
    }
    UniqueFd fd(open_listener(socket_path));
    if (fd.get() < 0) return -1;
    s_running.store(true);
    try {
        s_server_thread = std::thread(server_loop, fd.get());
    } catch (const std::system_error&) {
        my_zlog_error("unix socket 线程创建失败");
        s_running.store(false);
        return -1;
    }
    s_listen_fd = std::move(fd);
    my_zlog_info("IPC Unix socket 服务已启动: %s", socket_path.c_str());
    return 0;
}

void ipc_stop_unix_server() {
    std::lock_guard<std::mutex> lock(s_server_mutex);
    if (!s_running.exchange(false)) return;
    // shutdown wakes the thread from accept; the descriptor is closed only
    // after the join so its number cannot be reused under the thread.
    ::shutdown(s_listen_fd.get(), SHUT_RDWR);
    if (s_server_thread.joinable()) s_server_thread.join();
    s_listen_fd.reset();
}
