// A pseudo-terminal whose master end plays the serial controller of a test:
// the code under test opens the slave by its path (or by a link the test can
// point at a new terminal, as when an adapter is unplugged and plugged in
// again) and the test reads what was sent and answers.
#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace actuation_test {

class PtyPeer {
public:
    PtyPeer() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        char name[128] = {};
        if (ttyname_r(slave_, name, sizeof name) == 0) path_ = name;
    }
    ~PtyPeer() { close(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return master_ >= 0 && !path_.empty(); }
    const std::string& path() const { return path_; }

    // Hangs the terminal up, as an unplugged adapter does.
    void close() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        slave_ = master_ = -1;
    }

    void send(const std::vector<uint8_t>& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
    }

    // Everything that arrives until `quiet_ms` pass without a byte.
    std::vector<uint8_t> receive(int quiet_ms = 50) const {
        std::vector<uint8_t> out;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) <= 0) return out;
            uint8_t buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return out;
            out.insert(out.end(), buf, buf + n);
        }
    }
    std::string receive_text(int quiet_ms = 50) const {
        const std::vector<uint8_t> bytes = receive(quiet_ms);
        return std::string(bytes.begin(), bytes.end());
    }
    // Waits up to timeout_ms for at least `count` bytes.
    std::vector<uint8_t> receive_at_least(size_t count, int timeout_ms) const {
        std::vector<uint8_t> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            const std::vector<uint8_t> more = receive(20);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace actuation_test
