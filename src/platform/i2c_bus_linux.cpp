#include "platform/i2c_bus_linux.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The request number the board's kernel expects; spelled out so a reader of
// the log or of strace output can match it.
static_assert(I2C_SLAVE == 0x0703);

std::unique_ptr<I2cBusLinux> I2cBusLinux::open(const std::string& device, std::string& error) {
    // O_CLOEXEC: the programs the agent starts (reboot, nmcli, players) must
    // not inherit the bus.
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = device + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<I2cBusLinux>(fd);
}

I2cBusLinux::~I2cBusLinux() { ::close(fd_); }

int I2cBusLinux::set_slave(uint8_t address) {
    slave_requests_.fetch_add(1);
    // The request takes the address as an unsigned long argument, not a pointer.
    return ::ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address)) < 0 ? -1 : 0;
}

ssize_t I2cBusLinux::write_bytes(const uint8_t* data, size_t count) { return ::write(fd_, data, count); }

ssize_t I2cBusLinux::read_bytes(uint8_t* data, size_t count) { return ::read(fd_, data, count); }
