// Tank turrets through the pin command: the outputs of each model, the fire
// gate in simulated time (burst, cooling, the held button), model 204's
// swapped turn pins and rest values, the angle limit that follows every
// switched-on command, message 4's shot part for models without a turret,
// and the start-up step that readies fire cooling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "actuation/drive_commands.h"
#include "actuation/models/tanks.h"
#include "actuation_fixture.h"
#include "core/clock.h"
#include "core/json.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::ScopedLog;
using testing::ElementsAre;
using testing::IsEmpty;
using Ops = std::vector<std::string>;

// One pin command at a moment of simulated time and the writes it causes.
struct PinCase {
    const char* what;
    int64_t at_ms;  // since the first command
    int pin;
    int value;
    Ops ops;
};

// Turret commands run on a manual clock: the fire gate reads the time. No
// angle reading is installed, so the angle-limit task started by the first
// pin command only waits for its close.
class TankTurretTest : public ActuationTest {
protected:
    void expect_pin_commands(int model, const std::vector<PinCase>& cases) {
        select(model);
        const int64_t start_us = clock_.monotonic_us();
        for (const PinCase& c : cases) {
            clock_.advance_us(start_us + c.at_ms * 1000 - clock_.monotonic_us());
            const size_t from = mark();
            device_gpio_control(model, c.pin, c.value);
            EXPECT_EQ(trace_after(from), c.ops) << model << " at " << c.at_ms << " ms: " << c.what;
        }
    }

    ManualClock clock_;
    ScopedClock scoped_clock_{clock_};
};

TEST_F(TankTurretTest, Model206FiresForOneSecondThenCoolsForOne) {
    expect_pin_commands(206, {
        {"first fire", 0, 27, 1, {"softPwmWrite 26 35"}},
        {"held 200 ms later", 200, 27, 1, {"softPwmWrite 26 35"}},
        {"exactly the fire time", 1000, 27, 1, {"softPwmWrite 26 35"}},
        {"past the fire time: cooling starts", 1100, 27, 1, {"softPwmWrite 26 0"}},
        {"while cooling", 1500, 27, 1, {"softPwmWrite 26 0"}},
        {"1 ms short of the cooling time", 2099, 27, 1, {"softPwmWrite 26 0"}},
        {"cooled: fires again", 2100, 27, 1, {"softPwmWrite 26 35"}},
        {"released", 2200, 27, 0, {"softPwmWrite 26 0", "softPwmWrite 27 0"}},
        {"pressed again after the fire time: the burst ends, no fire", 3200, 27, 1, {"softPwmWrite 26 0"}},
        {"other pins switch at 35", 3300, 24, 1, {"softPwmWrite 24 35"}},
        {"and off", 3300, 24, 0, {"softPwmWrite 24 0"}},
        {"only levels act", 3300, 24, 2, {}},
        {"a plain output", 3300, 23, 1, {"digitalWrite 23 1"}},
    });
}

TEST_F(TankTurretTest, Model207FiresAtFullDuty) {
    expect_pin_commands(207, {
        {"fire", 0, 27, 1, {"softPwmWrite 26 100"}},
        {"held", 500, 27, 1, {"softPwmWrite 26 100"}},
        {"turret", 500, 5, 1, {"softPwmWrite 5 35"}},
    });
}

TEST_F(TankTurretTest, Model202GatesFireOverFiveSecondsAndHoldsTheGunMotorWhileFiring) {
    expect_pin_commands(202, {
        {"fire: gun motor off, feed on", 0, 27, 1, {"softPwmWrite 26 0", "softPwmWrite 27 30"}},
        {"gun motor while firing: nothing", 100, 26, 1, {}},
        {"gun motor off while firing leaves the feed", 200, 26, 0, {"softPwmWrite 26 0"}},
        {"held past the fire time: cooling", 1100, 27, 1, {"softPwmWrite 26 0", "softPwmWrite 27 0"}},
        {"gun motor once the burst ended", 1200, 26, 1, {"softPwmWrite 26 30", "softPwmWrite 27 30"}},
        {"gun motor off takes the feed along", 1300, 26, 0, {"softPwmWrite 26 0", "softPwmWrite 27 0"}},
        {"cooling until 6.1 s", 6099, 27, 1, {"softPwmWrite 26 0", "softPwmWrite 27 0"}},
        {"cooled", 6100, 27, 1, {"softPwmWrite 26 0", "softPwmWrite 27 30"}},
        {"turret turns at 30", 6100, 5, 1, {"softPwmWrite 5 30"}},
        {"turret off", 6100, 5, 0, {"softPwmWrite 5 0"}},
        {"not a software-PWM pin", 6100, 3, 1, {}},
        {"only levels act", 6100, 24, -1, {}},
    });
}

TEST_F(TankTurretTest, Model204SwapsItsTurnPinsAndFiresOnlyOnceCooled) {
    expect_pin_commands(204, {
        {"pin 5 turns with pin 7", 0, 5, 1, {"softPwmWrite 7 35"}},
        {"pin 7 with pin 5", 0, 7, 1, {"softPwmWrite 5 35"}},
        {"pin 5 off", 0, 5, 0, {"softPwmWrite 7 0"}},
        {"pin 7 off", 0, 7, 0, {"softPwmWrite 5 0"}},
        {"gun motor: feed, then motor", 0, 26, 1, {"softPwmWrite 27 60", "softPwmWrite 26 60"}},
        {"gun motor off", 0, 26, 0, {"softPwmWrite 26 0", "softPwmWrite 27 0"}},
        {"fire before the recoil task ever ran: not cooled", 0, 27, 1, {}},
        {"fire off: the motor has its own timer", 0, 27, 0, {}},
        {"pin 24", 0, 24, 1, {"softPwmWrite 24 60"}},
        {"pin 24 off", 0, 24, 0, {"softPwmWrite 24 0"}},
    });
}

// Rest values of 204: pin 6 is the silence rule's, 16 is kept as everywhere,
// and pin 27 belongs to the gun motor's timer.
TEST_F(TankTurretTest, Model204StopKeepsPins6And16AndTheGunMotor) {
    const size_t from = select(204);
    device_stop(204);
    EXPECT_THAT(trace_after(from),
                ElementsAre("pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 20 0", "digitalWrite 22 0",
                            "softPwmWrite 5 0", "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0"));
}

TEST_F(TankTurretTest, ShotCoolingStepReadiesTheSelectedTankOnly) {
    struct Case {
        int model;  // 0: nothing selected
        int result;
        std::vector<std::string> info;
    };
    const Case cases[] = {
        {0, -1, {}},
        {101, -1, {}},
        {202, 0, {"using 202 shot init"}},
        {203, 0, {"using 203 shot init"}},
        {204, 0, {"using 204 shot init"}},
        {206, 0, {"using 206 shot init"}},
        {207, 0, {"using 207 shot init"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        reset();
        if (c.model != 0) select(c.model);
        ScopedLog log;
        EXPECT_EQ(device_shot_cooling_init(), c.result);
        EXPECT_EQ(log.messages("INFO"), c.info);
    }
}

TEST_F(TankTurretTest, ShotCoolingStepPutsACoolingGateBackToReady) {
    select(206);
    device_gpio_control(206, 27, 1);
    clock_.advance_us(1100 * 1000);
    device_gpio_control(206, 27, 1);  // the burst ends, cooling for 1 s
    ASSERT_EQ(sim().soft_duty(26), 0);
    ASSERT_EQ(device_shot_cooling_init(), 0);
    device_gpio_control(206, 27, 1);
    EXPECT_EQ(sim().soft_duty(26), 35);
}

// Message 4's shot part goes to the model's shot control; the not-found line
// of a model without one is worth reading once, not once per command.
TEST_F(TankTurretTest, ShotControlOfAModelWithoutTurretIsReportedOncePerModel) {
    const JsonPtr gun_on = json_parse(R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":1}})");
    ASSERT_TRUE(gun_on);
    struct Case {
        int model;
        int errors;
    };
    for (const Case& c : {Case{101, 1}, Case{206, 1}, Case{207, 1}, Case{202, 0}}) {
        SCOPED_TRACE(c.model);
        reset();
        select(c.model);
        ScopedLog log;
        message_4(gun_on.get());
        message_4(gun_on.get());
        const std::string line = "Error: Device tank stop ID " + std::to_string(c.model) + " not found!";
        EXPECT_THAT(log.messages("ERROR"), testing::Contains(line).Times(c.errors));
    }
}

TEST_F(TankTurretTest, ShotControlIsNotAskedForTheSmallCar) {
    // Set directly: selecting 102 would start its pin-27 task.
    g_device_type.store(102);
    const JsonPtr gun_on = json_parse(R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":1}})");
    ASSERT_TRUE(gun_on);
    ScopedLog log;
    message_4(gun_on.get());
    EXPECT_THAT(log.messages("ERROR"), IsEmpty());
}

// ------------------------------------------------------------ the angle limit

std::atomic<int> s_limit_zone{0};
std::atomic<int> s_limit_readings{0};

// A reading of the turret's zone that takes its time, as the converter does.
int slow_limit_reading() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s_limit_readings.fetch_add(1);
    return s_limit_zone.load();
}

// The angle-limit task runs on its own thread with the real clock: these
// tests wait for its first reading, never for a duration.
class TankAngleLimitTest : public ActuationTest {
protected:
    TankAngleLimitTest() { actuation_set_angle_limit_source(slow_limit_reading); }
    ~TankAngleLimitTest() override {
        reset();  // joins the task before its reading goes
        actuation_set_angle_limit_source(nullptr);
    }

    // Starts the task with the first pin command and waits until it has read `zone`.
    void start_task_in_zone(int model, int zone) {
        s_limit_zone.store(zone);
        s_limit_readings.store(0);
        select(model);
        device_gpio_control(model, 16, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((s_limit_readings.load() == 0 || tank_angle_limit_status() != zone) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(tank_angle_limit_status(), zone);
    }

    // The write right after `write` in the trace since `from`.
    std::string write_after(size_t from, const std::string& write) {
        const Ops ops = trace_after(from);
        for (size_t i = 0; i + 1 < ops.size(); ++i) {
            if (ops[i] == write) return ops[i + 1];
        }
        return "(none after " + write + ")";
    }
};

TEST_F(TankAngleLimitTest, EverySwitchedOnCommandIsFollowedByTheLimitedPinOff) {
    struct Case {
        int model;
        int zone;
        int pin;
        std::string write;    // the command's own write
        std::string limited;  // what must follow it
    };
    const Case cases[] = {
        {202, 1, 24, "softPwmWrite 24 30", "softPwmWrite 5 0"},
        {202, 1, 5, "softPwmWrite 5 30", "softPwmWrite 5 0"},
        {202, 2, 7, "softPwmWrite 7 30", "softPwmWrite 7 0"},
        {203, 2, 24, "softPwmWrite 24 30", "softPwmWrite 7 0"},
        {204, 1, 24, "softPwmWrite 24 60", "softPwmWrite 7 0"},  // turn pins swapped
        {204, 2, 7, "softPwmWrite 5 35", "softPwmWrite 5 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " zone " << c.zone << " pin " << c.pin);
        reset();
        start_task_in_zone(c.model, c.zone);
        for (int i = 0; i < 3; ++i) {
            const size_t from = mark();
            device_gpio_control(c.model, c.pin, 1);
            EXPECT_EQ(write_after(from, c.write), c.limited);
        }
    }
}

TEST_F(TankAngleLimitTest, TheTaskItselfHoldsTheTurretOutOfTheZone) {
    start_task_in_zone(202, 1);
    const size_t from = mark();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (trace_after(from).size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Ops ops = trace_after(from);
    ASSERT_GE(ops.size(), 3u);
    for (const std::string& op : ops) EXPECT_EQ(op, "softPwmWrite 5 0");
}

TEST_F(TankAngleLimitTest, AFreeTurretLeavesCommandsAlone) {
    start_task_in_zone(202, 0);
    const size_t from = mark();
    device_gpio_control(202, 24, 1);
    EXPECT_THAT(trace_after(from), ElementsAre("softPwmWrite 24 30"));
}

TEST_F(TankAngleLimitTest, TheTaskStartsOnceAndLogsItsStart) {
    ScopedLog log;
    start_task_in_zone(202, 0);
    device_gpio_control(202, 24, 1);
    device_gpio_control(202, 24, 0);
    const std::vector<std::string> info = log.messages("INFO");
    EXPECT_THAT(info, testing::Contains("线程函数:202").Times(1));
    EXPECT_THAT(info, testing::Contains("device_gpio_control_threadpoll_init start").Times(1));
    EXPECT_THAT(info, testing::Contains("limit task started.").Times(1));
}

}  // namespace
