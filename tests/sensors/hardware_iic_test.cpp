// Bus start-up, register transfers and converter readings on the simulated
// bus, with a manual clock so the 10 ms conversion waits take no time.
#include "sensors/hardware_iic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "core/clock.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "sensors_fixture.h"

namespace {

using testsupport::count_of;
using testsupport::write_file;

// The boot file already lists the overlay, so start-up opens the bus rather than editing the file.
constexpr const char* kOverlayPresent = "verbosity=1\noverlays=i2c2-m1\n";

class HardwareIic : public SensorsFixture {
protected:
    ManualClock clock_;
    // This member is declared after clock_, so it is built once the clock exists and undone before
    // the clock goes. While it lives, sleeps are counted by clock_ instead of being waited.
    ScopedClock scoped_clock_{clock_};
};

// Started with the overlay present, on the simulated bus.
class OpenBus : public HardwareIic {
protected:
    void SetUp() override {
        HardwareIic::SetUp();
        write_boot_file(kOverlayPresent);
        // One line per channel with its volts: 1.0 V, the negative full scale, the positive full
        // scale and the 180° turret voltage.
        write_file(adc_path(), "0 1.0\n1 -6.144\n2 6.144\n3 2.525\n");
        ASSERT_EQ(hardware_iic_init(), 0);
    }
};

TEST_F(HardwareIic, AnAddedOverlayRequestsARebootInsteadOfOpeningTheBus) {
    write_boot_file("verbosity=1\noverlays=uart3\n");
    // Editing the file makes start-up return 1 and leave the bus closed. The reboot comes after a
    // 200 ms pause, and the command runs once.
    EXPECT_EQ(hardware_iic_init(), 1);
    EXPECT_EQ(testsupport::read_file(boot_file()), "verbosity=1\noverlays=uart3,i2c2-m1\n");
    EXPECT_EQ(testsupport::read_file(boot_file() + ".bak"), "verbosity=1\noverlays=uart3\n");
    EXPECT_EQ(reboot_runs(), (std::vector<std::vector<std::string>>{{"sudo", "reboot"}}));
    EXPECT_NE(log_text().find("重启成功"), std::string::npos);
    EXPECT_EQ(clock_.slept_us(), 200000) << "the pause before the reboot";
    EXPECT_EQ(ads1115_read_channel(0), 0.0f) << "the bus stays closed";
}

TEST_F(HardwareIic, AStopDuringThePauseCancelsTheReboot) {
    write_boot_file("overlays=uart3\n");
    // The stop is requested before start-up, so the pause before the reboot sees it and returns 1
    // without running the command. stop_rearm clears the stop for the tests that follow.
    stop_request();
    EXPECT_EQ(hardware_iic_init(), 1);
    stop_rearm();
    EXPECT_TRUE(reboot_runs().empty());
}

TEST_F(HardwareIic, OpensTheConfiguredBusEvenWhenTheBootFileIsUnreadable) {
    struct Case {
        const char* what;
        const char* boot_file;  // nullptr: none
        const char* bus;
        int result;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"overlay present, sim", kOverlayPresent, "sim", 0, "I2C 设备 sim 打开成功。"},
        {"no boot file, sim", nullptr, "sim", 0, "I2C 设备 sim 打开成功。"},
        {"no device", kOverlayPresent, "/dev/i2c-2", 1, "错误：无法打开 I2C 设备 /dev/i2c-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from its own boot file, or none, and its own bus.
        std::filesystem::remove(boot_file());
        if (c.boot_file != nullptr) write_boot_file(c.boot_file);
        use_bus(c.bus);
        // Only log written after this point is searched, so a line from an earlier case cannot
        // satisfy a later one.
        const size_t log_before = log_text().size();
        EXPECT_EQ(hardware_iic_init(), c.result);
        EXPECT_NE(log_text().find(c.log_line, log_before), std::string::npos) << log_text().substr(log_before);
        // The bus is closed so the next case's start-up opens a fresh one.
        hardware_iic_close();
    }
    EXPECT_TRUE(reboot_runs().empty());
}

TEST_F(HardwareIic, TheDevicePathLiesUnderTheBoardRoot) {
    write_boot_file(kOverlayPresent);
    // A regular file stands in for the device: it opens, but refuses I2C requests.
    write_file(root_.root() / "dev/i2c-2", "");
    use_bus("/dev/i2c-2");
    ASSERT_EQ(hardware_iic_init(), 0);
    EXPECT_NE(log_text().find("I2C 设备 /dev/i2c-2 打开成功。"), std::string::npos);
    // Selecting an address fails on a regular file. Both calls reach the device, which makes 2
    // requests in all.
    EXPECT_EQ(set_hardware_iic(0x48), 1);
    EXPECT_NE(log_text().find("错误：无法设置 I2C 地址 0x48"), std::string::npos);
    EXPECT_EQ(set_hardware_iic(0x48), 1) << "a refused address is not remembered";
    EXPECT_EQ(hardware_iic_slave_requests(), 2);
}

TEST_F(OpenBus, ReadsEachChannelInVolts) {
    struct Case {
        int channel;
        float volts;
    };
    // Volts are the signed code times 6.144 / 32768, which is 0.0001875 V per code. So 5333 gives
    // 0.9999375 and 13467 gives 2.5250625. The largest code, 32767, gives 6.1438125, just below
    // the 6.144 V asked for.
    const std::vector<Case> cases = {
        {0, 0.99993753f},  // 1.0 V: code 5333
        {1, -6.144f},      // code 0x8000
        {2, 6.1438127f},   // 6.144 V saturates at 0x7FFF
        {3, 2.5250626f},   // code 13467
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(ads1115_read_channel(c.channel), c.volts) << c.channel;
    // Four readings at 10 ms each make 40 000 µs on the manual clock.
    EXPECT_EQ(clock_.slept_us(), 4 * 10000) << "one conversion wait per reading";
}

TEST_F(OpenBus, ConversionCodesBecomeVoltsAtTheFullScale) {
    struct Case {
        int16_t raw;
        float volts;
    };
    const std::vector<Case> cases = {
        {static_cast<int16_t>(0x8000), -6.144f}, {0x7FFF, 6.1438127f}, {0, 0.0f}, {1, 0.0001875f}, {-1, -0.0001875f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(ads1115_volts_from_raw(c.raw), c.volts) << c.raw;
}

TEST_F(OpenBus, AChannelOutsideTheConverterLeavesTheBusAlone) {
    for (int channel : {4, -1, 1000}) {
        // Channels outside 0 to 3 return -1 before any address request or conversion wait.
        EXPECT_EQ(ads1115_read_channel(channel), -1.0f) << channel;
        EXPECT_NE(log_text().find("ADS1115: 无效的通道号 " + std::to_string(channel) + " (应为 0-3)。"),
                  std::string::npos);
    }
    EXPECT_EQ(hardware_iic_slave_requests(), 0);
    EXPECT_EQ(clock_.slept_us(), 0);
}

TEST_F(OpenBus, TheAddressIsRequestedOnceForRepeatedUse) {
    // Five readings over four channels need just one address request, because the selected address
    // is remembered between readings.
    for (int i = 0; i < 5; ++i) ads1115_read_channel(i % 4);
    EXPECT_EQ(hardware_iic_slave_requests(), 1);
    EXPECT_EQ(count_of(log_text(), "I2C 地址设置为 0x48。"), 1);
}

TEST_F(OpenBus, TransfersToAnAbsentDeviceFail) {
    const uint8_t data[2] = {1, 2};
    uint8_t got[2] = {};
    // 0x50 has no device on the simulated bus, so the write and the read both return 1 and log the
    // register that failed.
    EXPECT_EQ(hardware_iic_write(0x50, 0x00, data, 2), 1);
    EXPECT_EQ(hardware_iic_read(0x50, 0x05, got, 2), 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("错误：向设备 0x50 寄存器 0x00 写入数据失败。"), std::string::npos);
    EXPECT_NE(log.find("错误：向设备 0x50 设置读取寄存器 0x05 失败。"), std::string::npos);
    EXPECT_EQ(hardware_iic_slave_requests(), 1) << "0x50 stays selected";
}

TEST_F(OpenBus, AClosedBusReadsZeroVolts) {
    hardware_iic_close();
    // A closed bus gives 0.0 volts, not the -1 of a bad channel, after logging each failed step.
    EXPECT_EQ(ads1115_read_channel(0), 0.0f);
    EXPECT_EQ(set_hardware_iic(0x48), 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("I2C 设备未初始化或已关闭。"), std::string::npos);
    EXPECT_NE(log.find("ADS1115: 写入寄存器 0x01 失败。"), std::string::npos);
    EXPECT_NE(log.find("ADS1115: 读取转换寄存器失败。"), std::string::npos);
    EXPECT_EQ(hardware_iic_slave_requests(), 0);
}

// A converter that stops answering is read on and on (the heartbeat, the
// turret limit task): each of its four lines is written once, then counted,
// and the count comes once the minute is over; when the converter answers
// again the periodic flush writes what was left.
TEST_F(HardwareIic, AnUnreadableConverterWritesItsLinesOnceAMinuteWithTheirCount) {
    write_boot_file(kOverlayPresent);
    const std::string fault = root_.scratch() / "i2c-fault";
    Settings s = settings();
    // The fault file is named in settings before start-up. While it exists the converter's
    // transfers fail, and unlinking it below makes them work again.
    s.fault_i2c_file = fault;
    settings_replace(s);
    write_file(fault, "");
    ASSERT_EQ(hardware_iic_init(), 0);
    const std::vector<std::string> lines = {
        "[WARN] 错误：向设备 0x48 寄存器 0x01 写入数据失败。",
        "[ERROR] ADS1115: 写入寄存器 0x01 失败。",
        "[WARN] 错误：向设备 0x48 设置读取寄存器 0x00 失败。",
        "[ERROR] ADS1115: 读取转换寄存器失败。",
    };

    // 1000 readings at 10 ms each move the manual clock 10 s, and only the first of each failing
    // line is written.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(ads1115_read_channel(2), 0.0f);  // 10 s back to back
    for (const std::string& line : lines) EXPECT_EQ(count_of(log_text(), line), 1) << line;

    // 10 s of readings plus 50 s makes 60 s since the first one, so the next reading closes the
    // minute. It reports the 999 repeats after the first line, and its own line starts the new
    // minute.
    clock_.advance_us(50'000'000);  // a minute after the first reading
    ads1115_read_channel(2);
    for (const std::string& line : lines) {
        EXPECT_EQ(count_of(log_text(), line + " (repeated 999 times in the last 60 s)\n"), 1) << log_text();
        EXPECT_EQ(count_of(log_text(), line), 3) << "the first, its count, the first of the next minute";
    }

    // These 10 failing readings fall in the new minute after its first line, so they are the count
    // the flush must report.
    for (int i = 0; i < 10; ++i) ads1115_read_channel(2);
    ASSERT_EQ(unlink(fault.c_str()), 0);
    write_file(adc_path(), "2 1.0\n");
    // With the fault file gone the channel reads again: 1.0 V is code 5333, or 0.9999375 V.
    EXPECT_FLOAT_EQ(ads1115_read_channel(2), 0.99993753f);
    clock_.advance_us(60'000'000);
    // A full minute later mylog_tick writes the pending counts, with no new failure logged.
    mylog_tick();
    for (const std::string& line : lines)
        EXPECT_EQ(count_of(log_text(), line + " (repeated 10 times in the last 60 s)\n"), 1) << log_text();
}

}  // namespace
