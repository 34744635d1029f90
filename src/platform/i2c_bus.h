// I2C bus access at the level of the Linux i2c-dev interface: choose the
// slave address, then plain writes and reads of bytes. Two backends chosen by
// the i2c_bus setting: the board's /dev/i2c-N device, and a simulated bus
// that carries a register-level ADS1115 converter at address 0x48 whose
// channel voltages come from a file. Everything above this layer (address
// memory, locking, log lines) runs unchanged on both.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class I2cBus {
public:
    virtual ~I2cBus() = default;
    // The slave-address request (I2C_SLAVE); 0, or -1 with errno set.
    virtual int set_slave(uint8_t address) = 0;
    // One write / one read of the bytes, as write(2)/read(2): count or -1.
    virtual ssize_t write_bytes(const uint8_t* data, size_t count) = 0;
    virtual ssize_t read_bytes(uint8_t* data, size_t count) = 0;
    // Number of slave-address requests made so far (tests and diagnostics).
    virtual int slave_requests() const = 0;
};

// Opens the bus named by the setting value: "sim" for the simulated bus
// (adc_path: "CHANNEL VOLTS" lines, re-read when the file changes; "" = every
// channel reads 0 V; fault_path: while this file exists every transfer fails
// with EIO; "" = never), otherwise a device path opened read-write. Null with
// `error` set when the device cannot be opened. This layer logs nothing.
std::unique_ptr<I2cBus> i2c_bus_open(const std::string& bus, const std::string& adc_path, std::string& error,
                                     const std::string& fault_path = {});

// The simulated converter's address.
constexpr uint8_t kSimAds1115Address = 0x48;
