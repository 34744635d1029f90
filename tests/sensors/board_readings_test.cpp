// Turret angle and its limit zones, the circular filter, the temperature
// text and the address text.
#include "sensors/board_readings.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "sensors_fixture.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(TankAngle, VoltsBecomeDegreesWithTwoDecimals) {
    struct Case {
        float volts;
        double angle;
    };
    const std::vector<Case> cases = {
        {2.525f, 180.0}, {5.05f, 360.0}, {1.0f, 71.29}, {0.001f, 0.07},
        {0.0f, 0.0},     {-1.0f, 0.0},   {kNaN, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(tank_angle_from_volts(c.volts), c.angle) << c.volts;
}

TEST(TankAngle, LimitZonesGoByWholeDegrees) {
    struct Case {
        double angle;
        int zone;
    };
    // The zones go by the whole-degree part of the angle: 160 to 180 is zone 1 and 181 to 200 is
    // zone 2, so 180.99 stays in zone 1 and 200.99 stays in zone 2. Anything else, including
    // negatives, huge values and NaN, is zone 0.
    const std::vector<Case> cases = {
        {159.99, 0}, {160.0, 1}, {180.99, 1}, {181.0, 2}, {200.99, 2}, {201.0, 0},
        {0.0, 0},    {-170.5, 0}, {1e300, 0},  {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(angle_limit_from_angle(c.angle), c.zone) << c.angle;
}

TEST(TankAngle, LimitZonesFromVolts) {
    struct Case {
        float volts;
        int zone;
    };
    // 190° is 2.6653 V; 2.525 V is exactly 180°.
    const std::vector<Case> cases = {{2.525f, 1}, {2.6653f, 2}, {1.0f, 0}, {0.0f, 0}, {-2.6653f, 0}, {1e30f, 0}};
    // Volts go through the same scale and the same zones, so negative or enormous volts fall in
    // zone 0 like out-of-range angles.
    for (const Case& c : cases) EXPECT_EQ(angle_limit_from_volts(c.volts), c.zone) << c.volts;
}

// The step is the difference from previous to current, taken the short way round the circle, times
// the factor. It is added to the previous value and the sum is brought back into [0, 360). For
// example, 350 to 10 differs by +20, and 350 + 0.7·20 = 364 wraps to 4. Inputs off the circle are
// accepted too: 370 with factor 0 stays at 10.
TEST(LowPassFilter360, GoesTheShorterWayRound) {
    struct Case {
        float previous, current, factor, result;
    };
    const std::vector<Case> cases = {
        {350.0f, 10.0f, 0.7f, 4.0f},
        {10.0f, 350.0f, 0.7f, 356.0f},
        {0.0f, 90.0f, 0.5f, 45.0f},
        {-10.0f, 10.0f, 0.5f, 0.0f},   // -10 is 350
        {720.0f, 30.0f, 1.0f, 30.0f},
        {370.0f, 20.0f, 0.0f, 10.0f},
        // One rounding for p + d*k: rounding the product first gives 55.6599731.
        {350.0f, 83.8f, 0.7f, 55.6600342f},
        // Exactly half a turn apart the difference is taken as it is; past
        // half a turn, the other way round.
        {0.0f, 180.0f, 0.7f, 126.0f},
        {180.0f, 0.0f, 0.7f, 54.0f},
        {0.0f, 181.0f, 0.5f, 270.5f},
        {181.0f, 0.0f, 0.5f, 270.5f},
    };
    for (const Case& c : cases) {
        const float got = low_pass_filter_360(c.previous, c.current, c.factor);
        EXPECT_NEAR(got, c.result, 1e-4f) << c.previous << " -> " << c.current;
        // Whatever the inputs, the result must lie in [0, 360).
        EXPECT_GE(got, 0.0f);
        EXPECT_LT(got, 360.0f);
    }
    // The 1e-4 tolerance above accepts either rounding, so this exact comparison is what pins the
    // single-rounding result.
    EXPECT_EQ(low_pass_filter_360(350.0f, 83.8f, 0.7f), 55.6600342f);
}

class BoardReadings : public SensorsFixture {
protected:
    // Reset on both sides, so a temperature or address text cached by another test never shows
    // through.
    void SetUp() override {
        SensorsFixture::SetUp();
        board_readings_reset();
    }
    void TearDown() override {
        board_readings_reset();
        SensorsFixture::TearDown();
    }
    void write_thermal(const std::string& text) const {
        // The millidegree file lives under the fixture's board root, where heat_tem reads it.
        testsupport::write_file(root_.root() / "sys/class/thermal/thermal_zone0/temp", text);
    }
};

// Valid UTF-8 here means: the unit is whole or absent, never half a "°".
bool unit_whole_or_absent(const std::string& text) {
    // ° is two bytes in UTF-8 and begins with 0xC2, so a whole unit is the last three bytes. An
    // 0xC2 anywhere else would be a unit cut in half.
    const bool whole = text.size() >= 3 && text.compare(text.size() - 3, 3, "°C") == 0;
    return whole || text.find('\xC2') == std::string::npos;
}

TEST_F(BoardReadings, TemperatureTextFromMillidegrees) {
    struct Case {
        const char* file;
        const char* text;
    };
    // Millidegrees are divided by 1000 and shown rounded to two decimals: 45678 gives 45.68 and
    // 123456789 gives 123456.79. Empty or non-numeric files read as 0.
    const std::vector<Case> cases = {
        {"45678\n", "45.68°C"},
        {"0", "0.00°C"},
        {"", "0.00°C"},
        {"junk", "0.00°C"},
        {"-5000\n", "-5.00°C"},
        {"123456789", "123456.79°C"},
        // Numbers too long for the unit: it is left out whole, never cut inside "°".
        {"12345678901234567", "12345677971456.00"},
        {"123456789012345678", "123456788103168.00"},
        {"1234567890123456789", "1234567948140544.00"},
        {"99999999999999999999999", "10000000272564224.0"},  // 19 characters read, the rest cut
    };
    for (const Case& c : cases) {
        write_thermal(c.file);
        EXPECT_EQ(heat_tem(), 0) << c.file;
        const std::string text = temperature_text();
        EXPECT_EQ(text, c.text) << c.file;
        // No text reaches 20 bytes; the longest numbers stay under it by dropping the unit rather
        // than cutting into it.
        EXPECT_LT(text.size(), 20u);
        EXPECT_TRUE(unit_whole_or_absent(text)) << text;
    }
}

TEST_F(BoardReadings, AMissingThermalFileLeavesTheTextAlone) {
    write_thermal("45678\n");
    ASSERT_EQ(heat_tem(), 0);
    std::filesystem::remove(root_.root() / "sys/class/thermal/thermal_zone0/temp");
    // heat_tem returns 1 once the file is gone and keeps the last text it produced.
    EXPECT_EQ(heat_tem(), 1);
    EXPECT_EQ(temperature_text(), "45.68°C");
}

TEST_F(BoardReadings, TheAddressTextIsAnIpv4Address) {
    // After the reset in SetUp the text stays empty until ipaddr_obtain fills it.
    ASSERT_EQ(ip_address_text(), "");
    ASSERT_EQ(ipaddr_obtain(), 0);
    in_addr parsed{};
    // Every test machine has at least the loopback address.
    EXPECT_EQ(inet_pton(AF_INET, ip_address_text().c_str(), &parsed), 1) << ip_address_text();
}

// The last IPv4 address the system lists wins: one added to the loopback
// comes after 127.0.0.1.
TEST_F(BoardReadings, TheLastIpv4AddressListedIsTheAddress) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "adds an address: only in the test run's namespaces";
    ASSERT_EQ(run_command({"ip", "addr", "add", "10.77.0.6/32", "dev", "lo"}).status, 0);
    const int rc = ipaddr_obtain();
    // The address is removed before the checks, so the namespace's loopback goes back to its first
    // state whatever they find.
    run_command({"ip", "addr", "del", "10.77.0.6/32", "dev", "lo"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ip_address_text(), "10.77.0.6");
}

TEST_F(BoardReadings, TheTurretFollowsTheVoltageFile) {
    ManualClock clock;
    // The manual clock keeps the converter's conversion waits from taking real time.
    ScopedClock scoped(clock);
    write_boot_file("overlays=i2c2-m1\n");
    ASSERT_EQ(hardware_iic_init(), 0);
    struct Case {
        const char* file;
        double angle;
        int zone;
    };
    // Each file line is a channel and its volts; the turret is channel 2, so the extra channel 0
    // line changes nothing.
    const std::vector<Case> cases = {
        {"2 2.525\n", 180.0, 1},
        {"2 0\n", 0.0, 0},
        {"2 -1.5\n", 0.0, 0},
        {"2 2.6653\n0 12.0\n", 190.0, 2},
    };
    for (const Case& c : cases) {
        testsupport::write_file(adc_path(), c.file);
        EXPECT_NEAR(tank_angle(), c.angle, 0.02) << c.file;
        EXPECT_EQ(angle_limit(), c.zone) << c.file;
    }
}

}  // namespace
