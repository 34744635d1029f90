// Serial lines through termios. The descriptor is opened non-blocking (an
// adapter whose modem lines are down would otherwise block the open) and
// made blocking again once configured; with VMIN 0 and VTIME 0 a read still
// returns at once with what is there, and waiting is done with poll().
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/output_seal.h"

namespace {

bool speed_of(int baud, speed_t& out) {
    switch (baud) {
        case 9600: out = B9600; return true;
        case 19200: out = B19200; return true;
        case 38400: out = B38400; return true;
        case 57600: out = B57600; return true;
        case 115200: out = B115200; return true;
        default: return false;
    }
}

// Raw 8N1 without flow control; reads return at once.
bool configure(int fd, speed_t speed, const char*& step) {
    termios tty{};
    step = "tcgetattr";
    if (tcgetattr(fd, &tty) != 0) return false;
    cfsetispeed(&tty, speed);
    cfsetospeed(&tty, speed);
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG | IEXTEN);
    tty.c_cc[VTIME] = 0;
    tty.c_cc[VMIN] = 0;
    step = "tcsetattr";
    if (tcsetattr(fd, TCSANOW, &tty) != 0) return false;
    tcflush(fd, TCIOFLUSH);
    return true;
}

bool adapter_gone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

}  // namespace

int SerialPort::open(const std::string& path, int baud, const char** step, bool* already_open) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (already_open != nullptr) *already_open = fd_ >= 0;
    if (fd_ >= 0) return 0;
    const char* failed = "speed";
    speed_t speed{};
    if (!speed_of(baud, speed)) {
        if (step != nullptr) *step = failed;
        errno = EINVAL;
        return -1;
    }
    failed = "open";
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (configure(fd, speed, failed)) {
            fd_ = fd;
            path_ = path;
            return 0;
        }
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    if (step != nullptr) *step = failed;
    return -1;
}

void SerialPort::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_locked();
}

void SerialPort::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SerialPort::is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

std::string SerialPort::path() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

serial_io_t SerialPort::write_all(const uint8_t* data, size_t count) {
    // A sealed line takes no more bytes: the stop frames already sent are the
    // controller's last word (the caller carries on as after any write).
    const OutputWriteGuard seal;
    if (!seal.allowed()) return serial_io_t::kOk;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return serial_io_t::kNotOpen;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, data + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return serial_io_t::kWouldBlock;
        if (n < 0 && adapter_gone(errno)) {
            const int err = errno;
            close_locked();
            errno = err;
            return serial_io_t::kGone;
        }
        return serial_io_t::kFailed;
    }
    return serial_io_t::kOk;
}

serial_io_t SerialPort::read(uint8_t* out, size_t capacity, int timeout_ms, size_t& got) {
    got = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return serial_io_t::kNotOpen;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return serial_io_t::kFailed;
    if (ready == 0) return serial_io_t::kOk;
    ssize_t n;
    do {
        n = ::read(fd_, out, capacity);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        got = static_cast<size_t>(n);
        // A hang-up with nothing left to read: the other end is gone.
        if (n == 0 && (p.revents & POLLHUP) != 0) {
            close_locked();
            errno = EIO;
            return serial_io_t::kGone;
        }
        return serial_io_t::kOk;
    }
    if (errno == EAGAIN) return serial_io_t::kOk;
    if (adapter_gone(errno)) {
        const int err = errno;
        close_locked();
        errno = err;
        return serial_io_t::kGone;
    }
    return serial_io_t::kFailed;
}
