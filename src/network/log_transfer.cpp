/*
 * Runs a one-shot TCP log download for a single requesting host. log_transfer_start opens the
 * firewall for the requester, fixes the accept deadline and hands the listening socket to a worker
 * thread. The worker accepts only the requester's address, closes the listener, and serves the
 * connection through log_transfer_serve. It then closes the firewall rule and clears the busy
 * flag. The client sends newline-terminated names and gets, for each, an 8-byte big-endian length
 * followed by exactly that many bytes.
 */
#include "network/log_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/log_text.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "network/diagnostics.h"
#include "network/lan_firewall.h"

namespace {

// Longest name collected from the client before it is answered without a newline; this equals the
// upper bound of diag_log_name_acceptable.
constexpr size_t kNameMax = 129;
constexpr size_t kChunk = 4096;
constexpr int kPollSliceMs = 200;

std::mutex s_transfer_mutex;
std::thread s_transfer_thread;          // guarded by s_transfer_mutex
std::atomic<bool> s_transfer_busy{false};
std::atomic<bool> s_transfer_stop{false};

// Waits for `fd` to become readable until the monotonic time deadline_us;
// false once it has passed or on a stop.
bool wait_readable_until(int fd, int64_t deadline_us) {
    while (clock_get().monotonic_us() < deadline_us) {
        if (s_transfer_stop.load() || stop_requested()) return false;
        pollfd p{fd, POLLIN, 0};
        // Short poll slices make the stop flags and the deadline get checked about every 200 ms;
        // EINTR just retries.
        const int ready = ::poll(&p, 1, kPollSliceMs);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

bool wait_readable(int fd, int64_t seconds) {
    return wait_readable_until(fd, clock_get().monotonic_us() + seconds * 1000000);
}

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends
        // continue from where they stopped.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;  // closed, reset or the send time-out passed
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool send_length(int fd, uint64_t length) {
    unsigned char be[8];
    // Fills the bytes from the last one back: 4097 becomes 00 00 00 00 00 00 10 01.
    for (int i = 7; i >= 0; --i) {
        be[i] = static_cast<unsigned char>(length & 0xFF);
        length >>= 8;
    }
    return send_all(fd, reinterpret_cast<const char*>(be), sizeof be);
}

// Answers one name; false when the connection is no longer usable.
bool answer(int fd, const std::string& folder, const std::string& name) {
    if (!diag_log_name_acceptable(name)) {
        LOG_LIMITED(error, "设备调试: 非法文件名请求 '%s'", log_printable(name).c_str());
        // A refused or missing name is answered with length 0, and the connection stays usable for
        // the next name.
        return send_length(fd, 0);
    }
    const std::string path = folder + "/" + name;
    // O_NOFOLLOW refuses a symlink as the final component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. S_ISREG then rejects anything that is not a regular file.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_LIMITED(error, "设备调试: 日志文件不存在 %s", log_printable(path).c_str());
        return send_length(fd, 0);
    }
    // The announced size is sent exactly, even while the file grows.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!send_length(fd, size)) return false;
    char buf[kChunk];
    uint64_t left = size;
    while (left > 0) {
        // Each pread reads at offset size - left. A 10000-byte file therefore goes out as 4096,
        // 4096 and 1808 bytes, and a short read just loops with the smaller remainder.
        const ssize_t n = ::pread(file.get(), buf, left < kChunk ? left : kChunk, static_cast<off_t>(size - left));
        if (n <= 0) break;
        if (!send_all(fd, buf, static_cast<size_t>(n))) return false;
        left -= static_cast<uint64_t>(n);
    }
    if (left > 0) {
        // The file shrank under us: pad, so the client's framing stays intact.
        std::string zeros(kChunk, '\0');
        while (left > 0) {
            const size_t n = left < kChunk ? left : kChunk;
            if (!send_all(fd, zeros.data(), n)) return false;
            left -= n;
        }
    }
    my_zlog_info("设备调试: 已发送日志 %s (%ld bytes)", log_printable(name).c_str(), static_cast<long>(size));
    return true;
}

// Accepts one connection from the requester until deadline_us; others are
// refused. The deadline is fixed when the port opens: a stranger who keeps
// connecting must not keep it open.
UniqueFd accept_requester(int listener, in_addr requester, int64_t deadline_us) {
    for (;;) {
        if (!wait_readable_until(listener, deadline_us)) return UniqueFd();
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // A failed accept only loops, and the deadline check at the top ends the wait.
        UniqueFd client(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!client.valid()) continue;
        // Only the address is compared, not the port. Any other peer's socket is closed when
        // client leaves scope, which refuses it.
        if (peer.sin_addr.s_addr == requester.s_addr) return client;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        LOG_LIMITED(warn, "设备调试: 拒绝非请求方的 TCP 连接 %s", text);
    }
}

void transfer_thread(int listener_fd, int port, in_addr requester, std::string folder, bool firewall_opened,
                     int64_t accept_deadline_us) {
    UniqueFd listener(listener_fd);
    char requester_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &requester, requester_text, sizeof requester_text);
    my_zlog_info("设备调试: TCP 等待连接 port=%d", port);
    UniqueFd client = accept_requester(listener.get(), requester, accept_deadline_us);
    // The listener closes right after the accept attempt, so no second connection can be made
    // during the transfer.
    listener.reset();
    if (!client.valid()) {
        my_zlog_error("设备调试: TCP accept 超时或失败");
    } else {
        my_zlog_info("设备调试: TCP 客户端已连接，开始传输");
        log_transfer_serve(client.get(), folder);
        my_zlog_info("设备调试: TCP 日志传输完成");
    }
    // Cleanup runs after either outcome. Busy is cleared last, so a new start cannot overlap the
    // firewall close.
    if (firewall_opened) lan_firewall_close_log_port(requester_text);
    s_transfer_busy.store(false);
}

}  // namespace

UniqueFd log_transfer_listen(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        my_zlog_error("设备调试: TCP socket 创建失败");
        return fd;
    }
    const int on = 1;
    // SO_REUSEADDR lets the port bind again while connections from an earlier transfer linger in
    // TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        my_zlog_error("设备调试: TCP bind %d 失败", port);
        return UniqueFd();
    }
    if (::listen(fd.get(), 1) != 0) {
        my_zlog_error("设备调试: TCP listen 失败");
        return UniqueFd();
    }
    return fd;
}

void log_transfer_serve(int fd, const std::string& folder) {
    const timeval send_limit{static_cast<time_t>(kLogSendTimeout_s), 0};
    // The send time-out limits every send_all on this connection to kLogSendTimeout_s.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    std::string name;
    for (;;) {
        // Each byte waits up to kLogIdle_s. Idleness, a stop, end of stream or a receive error
        // each end serving.
        if (!wait_readable(fd, kLogIdle_s)) return;
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return;
        if (c != '\n') {
            if (c != '\r') name += c;
            // CR is dropped, so CRLF lines work. A name that reaches kNameMax bytes is answered
            // without waiting for a newline, and an empty line gives an empty name that is
            // answered with length 0.
            if (name.size() < kNameMax) continue;
        }
        if (!answer(fd, folder, name)) return;
        name.clear();
    }
}

int log_transfer_start(UniqueFd listener, int port, in_addr requester, const std::string& folder) {
    std::lock_guard<std::mutex> lock(s_transfer_mutex);
    if (s_transfer_busy.load()) {
        // Only one transfer at a time; the port is taken anyway.
        my_zlog_error("设备调试: TCP 线程创建失败");
        return -1;
    }
    // A finished thread must be joined before s_transfer_thread is reassigned, because assigning
    // over a joinable std::thread calls std::terminate.
    if (s_transfer_thread.joinable()) s_transfer_thread.join();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &requester, text, sizeof text);
    const bool firewall_opened = lan_firewall_open_log_port(text);
    s_transfer_stop.store(false);
    s_transfer_busy.store(true);
    // The accept deadline is fixed before the thread starts, and connection attempts never extend
    // it.
    const int64_t accept_deadline_us = clock_get().monotonic_us() + kLogAcceptWait_s * 1000000;
    try {
        s_transfer_thread = std::thread(transfer_thread, listener.get(), port, requester, folder, firewall_opened,
                                        accept_deadline_us);
    } catch (const std::system_error&) {
        s_transfer_busy.store(false);
        my_zlog_error("设备调试: TCP 线程创建失败");
        if (firewall_opened) lan_firewall_close_log_port(text);
        // On this path listener still owns the socket and closes it on return.
        return -1;
    }
    // Released only after the thread exists, so exactly one owner closes the fd.
    listener.release();  // the thread owns it now
    return 0;
}

void log_transfer_stop() {
    std::lock_guard<std::mutex> lock(s_transfer_mutex);
    s_transfer_stop.store(true);
    // The join waits for the worker to notice the flag: within a poll slice while it waits, or
    // once a pending send completes or times out.
    if (s_transfer_thread.joinable()) s_transfer_thread.join();
    s_transfer_stop.store(false);
}
