// The I2C bus of the converter and the converter readings. The bus object
// and the address last chosen on it are process-wide; every transfer holds
// s_i2c_mutex from the address selection to the end of its write or read,
// so two threads never interleave on the one descriptor.
#include "sensors/hardware_iic.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "platform/i2c_bus.h"
#include "sensors/ticket_lock.h"

namespace {

enum : int { kOverlayChanged = 0 };

constexpr uint8_t kAds1115Address = 0x48;
constexpr uint8_t kConversionRegister = 0;
constexpr uint8_t kConfigRegister = 1;
constexpr unsigned kChannelCount = 4;
// Config word: start one conversion, AINn against ground (n + 4 in the upper
// nibble), ±6.144 V full scale, single-shot; 128 samples/s, comparator off.
constexpr uint8_t kConfigHighBase = 0x81;
constexpr uint8_t kConfigLow = 0x83;
// One conversion at 128 samples/s takes under 8 ms; the ready bit is not polled.
constexpr int64_t kConversionWaitUs = 10000;
// Lets the log lines about the edit reach the disk before the reboot.
constexpr int64_t kRebootDelayMs = 200;

std::mutex s_i2c_mutex;          // guards s_bus and s_current_iic_addr; held for a whole transfer
std::unique_ptr<I2cBus> s_bus;   // null: not open, or closed
// A fresh i2c-dev descriptor starts with slave address 0, so 0 means "as opened".
uint8_t s_current_iic_addr = 0;
// One converter reading (config write, wait, result read) at a time, served
// in arrival order; taken outside s_i2c_mutex.
TicketLock s_converter_lock;

// Caller holds s_i2c_mutex.
int select_address_locked(uint8_t address) {
    if (!s_bus) {
        LOG_LIMITED(error, "I2C 设备未初始化或已关闭。");
        return 1;
    }
    if (address == s_current_iic_addr) return 0;
    if (s_bus->set_slave(address) != 0) {
        LOG_LIMITED(warn, "错误：无法设置 I2C 地址 0x%02X", address);
        return 1;
    }
    s_current_iic_addr = address;
    my_zlog_info("I2C 地址设置为 0x%02X。", address);
    return 0;
}

// The overlay is in the file but not yet in the running kernel.
int reboot_for_overlay() {
    if (!stop_wait_ms(kRebootDelayMs)) {
        // The agent is being stopped: rebooting now would override whoever stopped it.
        my_zlog_warn("正在停止，不重启；overlay 在下次启动后生效");
        return 1;
    }
    if (run_command({"sudo", "reboot"}).status == 0) my_zlog_info("重启成功");
    return 1;
}

int open_bus() {
    const Settings& s = settings();
    const std::string device = s.i2c_bus == "sim" ? s.i2c_bus : board_path(s.i2c_bus);
    std::string error;
    std::unique_ptr<I2cBus> bus = i2c_bus_open(device, s.board_adc, error, s.fault_i2c_file);
    if (!bus) {
        my_zlog_error("错误：无法打开 I2C 设备 %s\n", s.i2c_bus.c_str());
        my_zlog_error("%s", error.c_str());
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(s_i2c_mutex);
        s_bus = std::move(bus);
        s_current_iic_addr = 0;
    }
    my_zlog_info("I2C 设备 %s 打开成功。", s.i2c_bus.c_str());
    return 0;
}

}  // namespace

int hardware_iic_init() {
    // An unreadable file or a failed edit still lets the bus be tried: the
    // overlay may well be active already.
    if (hardware_iic_config() == kOverlayChanged) return reboot_for_overlay();
    return open_bus();
}

int set_hardware_iic(uint8_t address) {
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    return select_address_locked(address);
}

int hardware_iic_write(uint8_t address, uint8_t reg, const uint8_t* data, size_t count) {
    // Register and data go out in one write, so the device sees one transaction.
    std::vector<uint8_t> frame{reg};
    if (count > 0) frame.insert(frame.end(), data, data + count);
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    if (select_address_locked(address) != 0) return 1;
    if (s_bus->write_bytes(frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        LOG_LIMITED(warn, "错误：向设备 0x%02X 寄存器 0x%02X 写入数据失败。", address, reg);
        return 1;
    }
    return 0;
}

int hardware_iic_read(uint8_t address, uint8_t reg, uint8_t* data, size_t count) {
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    if (select_address_locked(address) != 0) return 1;
    if (s_bus->write_bytes(&reg, 1) != 1) {
        LOG_LIMITED(warn, "错误：向设备 0x%02X 设置读取寄存器 0x%02X 失败。", address, reg);
        return 1;
    }
    if (s_bus->read_bytes(data, count) != static_cast<ssize_t>(count)) {
        LOG_LIMITED(warn, "错误：从设备 0x%02X 寄存器 0x%02X 读取 %d 字节数据失败。", address, reg, static_cast<int>(count));
        return 1;
    }
    return 0;
}

float ads1115_volts_from_raw(int16_t raw) {
    // ±6.144 V over the signed 16-bit range, in single precision as the
    // callers' arithmetic expects: the product first, then the power of two.
    return static_cast<float>(raw) * 6.144f * 0x1p-15f;
}

float ads1115_read_channel(int channel) {
    if (static_cast<unsigned>(channel) >= kChannelCount) {
        my_zlog_warn("ADS1115: 无效的通道号 %d (应为 0-3)。\n", channel);
        return -1.0f;
    }
    // Held across all three steps: another reader's config write in between
    // would make this one read the other channel's result.
    std::lock_guard<TicketLock> converter(s_converter_lock);
    const uint8_t config[2] = {static_cast<uint8_t>(kConfigHighBase | (channel + 4) << 4), kConfigLow};
    if (hardware_iic_write(kAds1115Address, kConfigRegister, config, sizeof config) != 0) {
        // Carry on: the read below may still return the previous result.
        LOG_LIMITED(error, "ADS1115: 写入寄存器 0x%02X 失败。", kConfigRegister);
    }
    clock_get().sleep_us(kConversionWaitUs);
    uint8_t raw[2] = {};
    if (hardware_iic_read(kAds1115Address, kConversionRegister, raw, sizeof raw) != 0) {
        LOG_LIMITED(error, "ADS1115: 读取转换寄存器失败。\n");
        return 0.0f;
    }
    return ads1115_volts_from_raw(static_cast<int16_t>(raw[0] << 8 | raw[1]));
}

int hardware_iic_slave_requests() {
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    return s_bus ? s_bus->slave_requests() : 0;
}

void hardware_iic_close() {
    std::lock_guard<std::mutex> lock(s_i2c_mutex);
    s_bus.reset();
    s_current_iic_addr = 0;
}
