// The board's I2C bus through the Linux i2c-dev character device: one
// descriptor, the I2C_SLAVE request to choose the peer, then plain write(2)
// and read(2), each of which the kernel turns into one bus transaction.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/i2c_bus.h"

class I2cBusLinux final : public I2cBus {
public:
    // Null with `error` naming the device and the reason when it cannot be opened.
    static std::unique_ptr<I2cBusLinux> open(const std::string& device, std::string& error);
    // Takes ownership of an open descriptor of an i2c-dev device.
    explicit I2cBusLinux(int fd) : fd_(fd) {}
    ~I2cBusLinux() override;
    I2cBusLinux(const I2cBusLinux&) = delete;
    I2cBusLinux& operator=(const I2cBusLinux&) = delete;

    int set_slave(uint8_t address) override;
    ssize_t write_bytes(const uint8_t* data, size_t count) override;
    ssize_t read_bytes(uint8_t* data, size_t count) override;
    int slave_requests() const override { return slave_requests_.load(); }

private:
    const int fd_;  // owned: closed by the destructor
    std::atomic<int> slave_requests_{0};
};
