// Local command socket: programs on the board hand the agent a command without
// the cloud. They connect to a Unix stream socket, write one message envelope
// and close; the envelope runs exactly as if it had arrived over MQTT and
// nothing is sent back. One server thread serves one connection at a time.
#include "messaging/ipc_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.h"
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
// Pause between attempts to create the socket while its path is taken.
constexpr int64_t kBindRetryUs = 2 * 1000000;
// Local programs of every user must be able to connect.
constexpr mode_t kSocketMode = 0777;

// s_server_mutex serialises start and stop. s_fd_mutex guards s_listen_fd and
// the wait between attempts to create it; s_running is set and cleared under
// it too, so the stop either sees the descriptor and shuts it down or the
// server thread sees the stop before it accepts.
std::mutex s_server_mutex;
std::mutex s_fd_mutex;
std::condition_variable s_retry_cond;  // the stop ends the wait between attempts
std::atomic<bool> s_running{false};
UniqueFd s_listen_fd;  // guarded by s_fd_mutex
std::thread s_server_thread;  // guarded by s_server_mutex

// The allowed peers of ipc_allowed_uids (empty: everyone).
bool peer_allowed(int fd) {
    std::vector<unsigned> allowed;
    if (!settings_parse_uid_list(settings().ipc_allowed_uids, allowed) || allowed.empty()) return true;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        LOG_LIMITED(warn, "IPC 无法读取对端身份，已拒绝");
        return false;
    }
    if (std::find(allowed.begin(), allowed.end(), static_cast<unsigned>(peer.uid)) != allowed.end()) return true;
    LOG_LIMITED(warn, "IPC 拒绝 uid %u 的连接 (不在 ipc_allowed_uids 中)", static_cast<unsigned>(peer.uid));
    return false;
}

void handle_connection(int fd) {
    if (!peer_allowed(fd)) return;
    const timeval timeout{kReadTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[kMessageBytes - 1];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return;
    ipc_handle_message(buf, static_cast<size_t>(got));
}

// What is at the path before bind: nothing, a socket an earlier run of ours
// left (removed), or something else, which is never touched: the folder is
// shared, and whoever put it there must not make us delete their files.
// False when the path is taken.
bool clear_leftover(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        LOG_LIMITED(error, "unix socket 路径已被占用 (不是本程序的 socket): %s", path.c_str());
        return false;
    }
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Opens the socket file just bound at `path` without following a link,
// checks it is a socket of ours and sets its mode through that descriptor:
// a chmod by name could land on whatever another user put there meanwhile.
bool open_to_everyone(const std::string& path) {
    UniqueFd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!node.valid() || ::fstat(node.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // An O_PATH descriptor takes no fchmod; its /proc link names the same inode.
    const std::string self = "/proc/self/fd/" + std::to_string(node.get());
    return ::chmod(self.c_str(), kSocketMode) == 0;
}

// Creates, binds and listens; the descriptor, or -1 after logging why (at
// most once a while: the server thread tries again and again).
int open_listener(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        LOG_LIMITED(error, "unix socket 创建失败");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, kMaxPathLen);
    if (!clear_leftover(path)) return -1;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        LOG_LIMITED(error, "unix socket 绑定失败");
        return -1;
    }
    if (!open_to_everyone(path)) my_zlog_warn("设置 socket 文件权限失败");
    if (::listen(fd.get(), kBacklog) != 0) {
        LOG_LIMITED(error, "unix socket 监听失败");
        return -1;
    }
    return fd.release();
}

// Publishes a new listener; false (and closes it) when a stop came first.
bool publish_listener(UniqueFd fd, const std::string& path) {
    std::lock_guard<std::mutex> lock(s_fd_mutex);
    if (!s_running.load()) return false;
    s_listen_fd = std::move(fd);
    my_zlog_info("IPC Unix socket 服务已启动: %s", path.c_str());
    return true;
}

// The listener start-up created, or after it could not, one created by
// trying again every kBindRetryUs until it works or the stop; its
// descriptor, or -1 on the stop.
int listener_with_retries(const std::string& path) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s_fd_mutex);
            if (s_listen_fd.valid()) return s_listen_fd.get();
            const int64_t deadline_us = clock_get().monotonic_us() + kBindRetryUs;
            for (int64_t left_us = kBindRetryUs; s_running.load() && left_us > 0;
                 left_us = deadline_us - clock_get().monotonic_us())
                clock_get().wait_us(lock, s_retry_cond, left_us);
            if (!s_running.load()) return -1;
        }
        UniqueFd fd(open_listener(path));
        const int number = fd.get();
        if (number >= 0) return publish_listener(std::move(fd), path) ? number : -1;
    }
}

void server_loop(std::string path) {
    const int listen_fd = listener_with_retries(path);
    if (listen_fd < 0) return;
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
    // The first attempt is made here, so a socket that can be created is
    // there when start-up goes on; one that cannot (its path taken, say)
    // leaves the server thread trying again, and the agent runs on without it.
    s_running.store(true);
    UniqueFd fd(open_listener(socket_path));
    if (fd.valid()) publish_listener(std::move(fd), socket_path);
    else my_zlog_warn("IPC Unix socket 暂不可用，后台重试: %s", socket_path.c_str());
    try {
        s_server_thread = std::thread(server_loop, socket_path);
    } catch (const std::system_error&) {
        my_zlog_error("unix socket 线程创建失败");
        std::lock_guard<std::mutex> fd_lock(s_fd_mutex);
        s_running.store(false);
        s_listen_fd.reset();
        return -1;
    }
    return 0;
}

void ipc_stop_unix_server() {
    std::lock_guard<std::mutex> lock(s_server_mutex);
    {
        // shutdown wakes the thread from accept; the descriptor is closed
        // only after the join so its number cannot be reused under the thread.
        std::lock_guard<std::mutex> fd_lock(s_fd_mutex);
        if (!s_running.exchange(false)) return;
        if (s_listen_fd.valid()) ::shutdown(s_listen_fd.get(), SHUT_RDWR);
    }
    s_retry_cond.notify_all();
    if (s_server_thread.joinable()) s_server_thread.join();
    std::lock_guard<std::mutex> fd_lock(s_fd_mutex);
    s_listen_fd.reset();
}
