// The simulated I2C bus with its ADS1115 at 0x48, and the i2c-dev backend's
// failures on a machine without the board's bus.
#include "platform/i2c_bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/ads1115_sim.h"
#include "support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// The backend name "sim" selects the simulated bus. A failed open is recorded as a test failure,
// and the null pointer is returned.
std::unique_ptr<I2cBus> open_sim(const std::string& adc_path) {
    std::string error;
    std::unique_ptr<I2cBus> bus = i2c_bus_open("sim", adc_path, error);
    EXPECT_NE(bus, nullptr) << error;
    return bus;
}

// Config write (with the start bit) then a read of the conversion register,
// as the agent does; the signed code.
int convert(I2cBus& bus, uint8_t config_hi, uint8_t config_lo = 0x83) {
    // The first byte selects register 1, the config register, followed by its high and low bytes.
    // Every call here uses the default low byte 0x83.
    const uint8_t config[3] = {1, config_hi, config_lo};
    EXPECT_EQ(bus.write_bytes(config, 3), 3);
    const uint8_t pointer = 0;
    // Pointing back at register 0 selects the conversion register for the read that follows.
    EXPECT_EQ(bus.write_bytes(&pointer, 1), 1);
    uint8_t raw[2] = {};
    EXPECT_EQ(bus.read_bytes(raw, 2), 2);
    // The two bytes are big-endian and signed: for example, 0x14 0xD5 gives 0x14D5 = 5333, and
    // 0x80 0x00 gives -32768.
    return static_cast<int16_t>(raw[0] << 8 | raw[1]);
}

TEST(I2cBusSim, ConvertsTheChannelAndFullScaleTheConfigWordSelects) {
    struct Case {
        uint8_t config_hi;
        int code;
        const char* what;
    };
    // Each code is volts / full scale * 32768, rounded and clamped: 1.0 / 6.144 * 32768 = 5333.3
    // gives 5333, and the same 1.0 V at ±4.096 V gives exactly 8000.
    const std::vector<Case> cases = {
        {0xC1, 5333, "AIN0 1.0 V at ±6.144 V (5333.3 rounds down)"},
        {0xD1, -32768, "AIN1 -6.144 V: the bottom code"},
        {0xE1, 32767, "AIN2 6.144 V: clamped to the top code"},
        {0xF1, 13467, "AIN3 2.525 V (13466.7 rounds up)"},
        {0xC3, 8000, "AIN0 1.0 V at ±4.096 V"},
        {0xCB, 32767, "AIN0 1.0 V at ±0.256 V saturates"},
        {0xB1, 19301, "AIN2 - AIN3 differential, 3.619 V"},
    };
    TempDir dir;
    // Each line pairs a channel with its voltage, for AIN0 through AIN3.
    write_file(dir / "adc", "0 1.0\n1 -6.144\n2 6.144\n3 2.525\n");
    auto bus = open_sim(dir / "adc");
    // The converter answers only at kSimAds1115Address, so it must be selected before any
    // transfer.
    ASSERT_EQ(bus->set_slave(kSimAds1115Address), 0);
    for (const Case& c : cases) EXPECT_EQ(convert(*bus, c.config_hi), c.code) << c.what;
}

TEST(I2cBusSim, TheConfigRegisterReadsBackWithTheConverterIdle) {
    auto bus = open_sim("");
    ASSERT_EQ(bus->set_slave(kSimAds1115Address), 0);
    const uint8_t config[3] = {1, 0x61, 0x83};  // start bit clear
    ASSERT_EQ(bus->write_bytes(config, 3), 3);
    // Writing only the pointer byte 1 leaves the config unchanged and makes the next read start at
    // the config register.
    ASSERT_EQ(bus->write_bytes(config, 1), 1);  // pointer back to the config register
    uint8_t raw[3] = {};
    ASSERT_EQ(bus->read_bytes(raw, 3), 3);
    // The 0x61 that was written comes back as 0xE1, with the top bit set.
    EXPECT_EQ(raw[0], 0xE1);  // "not converting" bit set
    EXPECT_EQ(raw[1], 0x83);
    EXPECT_EQ(raw[2], 0xFF);  // past the register
}

TEST(I2cBusSim, OtherAddressesFailAsWithNoAcknowledge) {
    auto bus = open_sim("");
    const uint8_t pointer = 0;
    uint8_t raw[2] = {};
    errno = 0;
    // Before any set_slave call, transfers fail with ENXIO.
    EXPECT_EQ(bus->write_bytes(&pointer, 1), -1) << "no address selected yet";
    EXPECT_EQ(errno, ENXIO);
    ASSERT_EQ(bus->set_slave(0x49), 0);  // choosing an address never fails on i2c-dev
    errno = 0;
    EXPECT_EQ(bus->write_bytes(&pointer, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    EXPECT_EQ(bus->read_bytes(raw, 2), -1);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    // 0x80 is the first value above the 7-bit range 0 to 0x7F, so it is rejected with EINVAL.
    EXPECT_EQ(bus->set_slave(0x80), -1) << "beyond 7-bit addressing";
    EXPECT_EQ(errno, EINVAL);
    // Both set_slave calls are counted, including the refused 0x80 request; the transfers are not
    // counted.
    EXPECT_EQ(bus->slave_requests(), 2);
}

TEST(I2cBusSim, ReReadsTheVoltageFileWhenItChanges) {
    TempDir dir;
    auto bus = open_sim(dir / "adc");
    ASSERT_EQ(bus->set_slave(kSimAds1115Address), 0);
    // 0xE1 selects AIN2 at ±6.144 V. While the voltage file is absent, every channel reads 0 V.
    EXPECT_EQ(convert(*bus, 0xE1), 0) << "no file yet: 0 V";
    write_file(dir / "adc", "2 3.072\n");
    // The file is read again after it changes: 3.072 / 6.144 * 32768 = 16384.
    EXPECT_EQ(convert(*bus, 0xE1), 16384);
    write_file(dir / "adc", "2 1.536\nnot a line\n7 1.0\n");
    // The unparsable line and the line for channel 7 leave AIN2 at 1.536 V, which is half the
    // previous code: 8192.
    EXPECT_EQ(convert(*bus, 0xE1), 8192);
}

// The fault file makes the converter stop answering for as long as it
// exists: the address request still succeeds (it never touches the bus),
// every transfer fails with EIO, and readings come back once it is gone.
TEST(I2cBusSim, TransfersFailWhileTheFaultFileExists) {
    TempDir dir;
    write_file(dir / "adc", "2 1.536\n");
    std::string error;
    // The fourth argument names the fault file that is watched.
    std::unique_ptr<I2cBus> bus = i2c_bus_open("sim", dir / "adc", error, dir / "fault");
    ASSERT_NE(bus, nullptr) << error;
    ASSERT_EQ(bus->set_slave(kSimAds1115Address), 0);
    EXPECT_EQ(convert(*bus, 0xE1), 8192);

    // An empty file is enough, because only its existence turns the fault on.
    write_file(dir / "fault", "");
    EXPECT_EQ(bus->set_slave(kSimAds1115Address), 0);
    const uint8_t config[3] = {1, 0xE1, 0x83};
    errno = 0;
    EXPECT_EQ(bus->write_bytes(config, 3), -1);
    EXPECT_EQ(errno, EIO);
    uint8_t raw[2] = {};
    errno = 0;
    EXPECT_EQ(bus->read_bytes(raw, 2), -1);
    EXPECT_EQ(errno, EIO);

    // Once the file is removed, the next conversion gives the same 8192 as before the fault, so
    // the voltages read earlier survived the fault.
    ASSERT_EQ(unlink((dir / "fault").c_str()), 0);
    EXPECT_EQ(convert(*bus, 0xE1), 8192);
}

TEST(Ads1115Sim, CodesAreRoundedAndSaturate) {
    struct Case {
        double volts;
        double full_scale;
        int code;
    };
    const std::vector<Case> cases = {
        {0.0, 6.144, 0},
        {0.0001875, 6.144, 1},  // one step
        {-0.0001875, 6.144, -1},
        {6.144, 6.144, 32767},
        {-6.144, 6.144, -32768},
        {-100.0, 6.144, -32768},
        {1e300, 6.144, 32767},
        {std::numeric_limits<double>::quiet_NaN(), 6.144, -32768},
    };
    // code_for is called directly, without a bus. One step at ±6.144 V is 6.144 / 32768 =
    // 0.0001875 V; NaN gives the bottom code, and 1e300 saturates at the top code.
    for (const Case& c : cases) EXPECT_EQ(Ads1115Sim::code_for(c.volts, c.full_scale), c.code) << c.volts;
}

TEST(I2cBusLinux, AMissingDeviceIsReportedWithItsPath) {
    TempDir dir;
    std::string error;
    // A name other than "sim" opens the i2c-dev backend. A missing device fails at open, and the
    // error carries both the path and the system's reason.
    EXPECT_EQ(i2c_bus_open(dir / "dev/i2c-2", "", error), nullptr);
    EXPECT_NE(error.find(dir / "dev/i2c-2"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(I2cBusLinux, ANonBusFileRefusesTheAddressRequest) {
    TempDir dir;
    write_file(dir / "i2c-2", "");
    std::string error;
    // Opening an ordinary file succeeds. Only the address request, an ioctl the file cannot serve,
    // fails, with ENOTTY.
    auto bus = i2c_bus_open(dir / "i2c-2", "", error);
    ASSERT_NE(bus, nullptr) << error;
    errno = 0;
    EXPECT_EQ(bus->set_slave(0x48), -1);
    EXPECT_EQ(errno, ENOTTY);
    // The failed address request is still counted.
    EXPECT_EQ(bus->slave_requests(), 1);
}

}  // namespace
