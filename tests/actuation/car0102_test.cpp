// Model 102, the small car: the drive-message tables, the steering wheel's
// ramps and silences under the 25 ms tick (driven by calling the tick), the
// stop, the pin commands, and the pin-27 action on its own pool thread, run in
// simulated time by a clock whose sleeps wait for the test to move time.
#include "actuation/models/car0102.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actuation_fixture.h"
#include "core/clock.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;

constexpr int kUntouched = 777;  // preset on pin 21 to see that nothing wrote it

// Model 102 selected; its pin-27 action is closed again at once so the
// background thread stays out of the drive and steering checks.
class Car0102Test : public ActuationTest {
protected:
    void SetUp() override {
        select(102);
        car0102_pin27_thread_close();
    }
    void TearDown() override { car0102_pin27_thread_close(); }

    void message3(int mode, int val) {
        const drive_command_t c = drive(mode, val);
        device_walk_control(102, &c);
    }
    void wheel(int mode, int val) {
        const drive_command_t c = drive(mode, val);
        car0102_control_steering_change_process(&c);
    }
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) car0102_steering_smooth_all();
    }
    int pin21() { return sim().pwm_value(21); }
    int pin2() { return sim().pwm_value(2); }
    int pin26() { return sim().level(26); }
};

struct DriveCase {
    int mode;
    int val;
    int pin;     // hardware-PWM pin the mode drives
    int counts;  // kUntouched: left as it was
    int pin26;   // -1: not checked
};

TEST_F(Car0102Test, Message3DrivesByTable) {
    const DriveCase cases[] = {
        // Forward: pin 26 high, a lower count is faster; val 0 is a full stop.
        {1, 0, 21, 0, 0},     {1, 1, 21, 1000, 1},  {1, 49, 21, 1000, 1}, {1, 50, 21, 450, 1},
        {1, 60, 21, 450, 1},  {1, 61, 21, 400, 1},  {1, 70, 21, 400, 1},  {1, 71, 21, 350, 1},
        {1, 90, 21, 350, 1},  {1, 91, 21, 300, 1},  {1, 110, 21, 300, 1}, {1, 111, 21, 250, 1},
        {1, 131, 21, 200, 1}, {1, 151, 21, 150, 1}, {1, 160, 21, 150, 1}, {1, 161, 21, 100, 1},
        {1, 171, 21, 50, 1},  {1, 190, 21, 50, 1},  {1, 191, 21, 0, 1},   {1, 200, 21, 0, 1},
        {1, 201, 21, kUntouched, 1},
        // The upper ends of the rows above: 111..130, 131..150, 161..170.
        {1, 130, 21, 250, 1}, {1, 150, 21, 200, 1}, {1, 170, 21, 100, 1},
        // Backward: pin 26 low.
        {2, 0, 21, 0, 0},     {2, 49, 21, 0, 0},    {2, 50, 21, 300, 0},  {2, 110, 21, 300, 0},
        {2, 111, 21, 325, 0}, {2, 121, 21, 350, 0}, {2, 131, 21, 375, 0}, {2, 141, 21, 400, 0},
        {2, 160, 21, 400, 0}, {2, 161, 21, 425, 0}, {2, 171, 21, 450, 0}, {2, 181, 21, 475, 0},
        {2, 190, 21, 475, 0}, {2, 191, 21, 600, 0}, {2, 200, 21, 600, 0}, {2, 201, 21, kUntouched, 0},
        // The upper ends of 111..120, 121..130, 131..140, 161..170 and 171..180.
        {2, 120, 21, 325, 0}, {2, 130, 21, 350, 0}, {2, 140, 21, 375, 0}, {2, 170, 21, 425, 0},
        {2, 180, 21, 450, 0},
        // Steering on pin 2: dead band, proportional band, full lock.
        {3, 44, 2, 75, -1},   {3, 45, 2, 81, -1},   {3, 69, 2, 95, -1},   {3, 70, 2, 100, -1},
        {4, 44, 2, 75, -1},   {4, 45, 2, 68, -1},   {4, 69, 2, 55, -1},   {4, 200, 2, 50, -1},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " val " << c.val);
        board().pwmWrite(c.pin, kUntouched);
        board().digitalWrite(26, c.mode == 2 ? 1 : 0);  // opposite of the expected direction
        message3(c.mode, c.val);
        EXPECT_EQ(sim().pwm_value(c.pin), c.counts);
        if (c.pin26 >= 0) {
            EXPECT_EQ(pin26(), c.pin26);
        }
    }
}

TEST_F(Car0102Test, WheelForwardRampsThenStopsAfterFiveSecondsOfSilence) {
    wheel(1, 200);
    for (int t = 1; t <= 32; ++t) {
        tick();
        ASSERT_EQ(pin21(), 1000 - 25 * t) << "tick " << t;
        ASSERT_EQ(pin26(), 1);
    }
    tick(199 - 32);
    EXPECT_EQ(pin21(), 200);
    tick();  // tick 200 without another wheel message
    EXPECT_EQ(pin21(), 0);
    EXPECT_EQ(pin26(), 0);

    // The wheel has let go: further ticks write nothing.
    board().pwmWrite(21, kUntouched);
    tick(5);
    EXPECT_EQ(pin21(), kUntouched);
}

TEST_F(Car0102Test, WheelSlowsDownInStepsOfSix) {
    wheel(1, 200);
    tick(32);
    ASSERT_EQ(pin21(), 200);  // speed 160
    wheel(1, 100);            // target 60
    tick();
    EXPECT_EQ(pin21(), 230);  // 154
    tick();
    EXPECT_EQ(pin21(), 260);  // 148
}

TEST_F(Car0102Test, WheelBackwardRampsToSixtyPercentOfItsTarget) {
    board().digitalWrite(26, 1);
    wheel(2, 200);  // target ((200 - 40) * 3) >> 2 = 120, approached up to 72
    tick();
    EXPECT_EQ(pin21(), 110);  // (5 + 50) * 2
    EXPECT_EQ(pin26(), 0);
    tick();
    EXPECT_EQ(pin21(), 120);
    tick(40);
    EXPECT_EQ(pin21(), 244);  // (72 + 50) * 2
}

TEST_F(Car0102Test, WheelSteeringHoldsOneAndAHalfSecondsThenCentres) {
    struct Case {
        int mode;
        int val;
        int counts;
    };
    const Case cases[] = {{3, 180, 95}, {4, 90, 65}, {4, 180, 54}, {3, 500, 95}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " val " << c.val);
        car0102_speed_stop();
        wheel(c.mode, c.val);
        tick();
        EXPECT_EQ(pin2(), c.counts);
        tick(58);
        EXPECT_EQ(pin2(), c.counts);
        tick();  // tick 60
        EXPECT_EQ(pin2(), 75);
    }
}

TEST_F(Car0102Test, WheelSteeringMovesAtMostSixtyDegreesPerTick) {
    wheel(3, 180);
    tick();
    ASSERT_EQ(pin2(), 95);  // 127 degrees
    wheel(4, 180);          // goal 53
    tick();
    EXPECT_EQ(pin2(), 62);  // 67 degrees on the way
    tick();
    EXPECT_EQ(pin2(), 54);
    wheel(3, 0);  // centre at once, without waiting for a tick
    EXPECT_EQ(pin2(), 75);
    tick();
    EXPECT_EQ(pin2(), 75);
}

TEST_F(Car0102Test, WheelSpeedBelowDeadBandStopsAtOnce) {
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        car0102_speed_stop();
        wheel(mode, 200);
        tick(5);
        ASSERT_NE(pin21(), 0);
        wheel(mode, 49);
        EXPECT_EQ(pin21(), 0);
        EXPECT_EQ(pin26(), 0);
        tick(3);
        EXPECT_EQ(pin21(), 0);
    }
}

TEST_F(Car0102Test, Message3TakesOverFromTheWheelAtOnce) {
    wheel(1, 200);
    wheel(3, 180);
    tick(3);
    ASSERT_EQ(pin21(), 925);
    message3(1, 100);
    message3(4, 70);
    EXPECT_EQ(pin21(), 300);
    EXPECT_EQ(pin2(), 50);
    tick(70);
    EXPECT_EQ(pin21(), 300);
    EXPECT_EQ(pin2(), 50);
    EXPECT_EQ(pin26(), 1);
}

TEST_F(Car0102Test, StopResetsWheelStateAndLeavesActionPins) {
    wheel(1, 200);
    wheel(3, 180);
    tick(5);
    for (const int pin : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) board().digitalWrite(pin, 1);
    board().softPwmWrite(5, 33);
    board().softPwmWrite(7, 33);

    device_stop(102);
    EXPECT_EQ(pin21(), 0);
    EXPECT_EQ(pin2(), 75);
    for (const int pin : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) {
        const bool kept = pin == 5 || pin == 7 || pin == 16 || pin == 20 || pin == 22;
        EXPECT_EQ(sim().level(pin), kept ? 1 : 0) << "pin " << pin;
    }
    EXPECT_EQ(sim().soft_duty(5), 33);
    EXPECT_EQ(sim().soft_duty(7), 33);

    tick(5);  // nothing left to smooth
    EXPECT_EQ(pin21(), 0);
    EXPECT_EQ(pin2(), 75);

    // Speed and angle start again from rest: a speed kept over the stop would
    // resume above 975, an angle kept at 127 would stop at 67 degrees (62).
    wheel(1, 200);
    wheel(4, 180);
    tick();
    EXPECT_EQ(pin21(), 975);
    EXPECT_EQ(pin2(), 54);
}

TEST_F(Car0102Test, PinCommandsWriteRegisteredLevelsAndNeverPin27) {
    struct Case {
        int pin;
        int value;
        int level;  // expected afterwards; every pin starts at 0
    };
    const Case cases[] = {
        {26, 1, 1},  // registered output
        {24, 2, 0},  // not a level
        {3, 1, 0},   // not registered
        {27, 1, 0},  // asks for the action instead
    };
    for (const Case& c : cases) {
        device_gpio_control(102, c.pin, c.value);
        EXPECT_EQ(sim().level(c.pin), c.level) << "pin " << c.pin << " value " << c.value;
    }
}

TEST_F(Car0102Test, PinActionLogsOpenAndClose) {
    actuation_test::ScopedLog log;
    car0102_pin27_startup();
    car0102_pin27_thread_close();
    const std::vector<std::string> info = log.messages("INFO");
    EXPECT_NE(std::find(info.begin(), info.end(), "car0102 pin27 thread pool opened"), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "car0102 pin27 thread pool closed"), info.end());
}

TEST(Car0102PinActionRule, AcceptsOnlyAReadyIdleActionOncePerSecond) {
    constexpr int64_t now = 1700000005000;
    struct Case {
        const char* what;
        car0102_pin27_view_t context;
        bool allowed;
    };
    const Case cases[] = {
        {"first request", {false, true, 1, std::nullopt}, true},
        {"999 ms after the last", {false, true, 1, now - 999}, false},
        {"500 ms after the last", {false, true, 1, now - 500}, false},
        {"1000 ms after the last", {false, true, 1, now - 1000}, true},
        {"start phase", {false, false, 0, std::nullopt}, false},
        {"already requested", {false, true, 2, std::nullopt}, false},
        {"running", {false, true, 3, std::nullopt}, false},
        {"stopping", {true, true, 1, std::nullopt}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(car0102_pin27_request_allowed(c.context, now), c.allowed) << c.what;
}

// Sleeps block until the test moves time past their end, so the pin-27 task
// runs on its own pool thread in simulated time and the test can look at the
// pins between two 10 ms steps.
class SteppedClock final : public Clock {
public:
    int64_t monotonic_us() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_us_;
    }
    int64_t wall_ms() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return kStartWallMs + wall_offset_ms_ + now_us_ / 1000;
    }
    // Steps only the wall clock, as the time service does after boot.
    void jump_wall_ms(int64_t delta_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        wall_offset_ms_ += delta_ms;
    }
    void sleep_us(int64_t duration_us) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const int64_t end_us = now_us_ + duration_us;
        const auto mine = sleepers_.insert(end_us);
        changed_.notify_all();
        changed_.wait(lock, [&] { return now_us_ >= end_us; });
        sleepers_.erase(mine);
    }

    // Waits until every sleeping thread sleeps towards a later time, i.e. the
    // task has done all it does now. False when none does within 5 s.
    bool settled() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return !sleepers_.empty() && *sleepers_.begin() > now_us_; });
    }
    // Moves time in 10 ms steps, letting the task settle after each one.
    bool advance_ms(int64_t ms) {
        for (int64_t done = 0; done < ms; done += 10) {
            step_ms(10);
            if (!settled()) return false;
        }
        return true;
    }
    void step_ms(int64_t ms) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now_us_ += ms * 1000;
        }
        changed_.notify_all();
    }
    int64_t now_ms() { return monotonic_us() / 1000; }

private:
    static constexpr int64_t kStartWallMs = 1700000000000;
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t now_us_ = 0;
    int64_t wall_offset_ms_ = 0;
    std::multiset<int64_t> sleepers_;
};

// Model 102 selected under the stepped clock: its action task is waiting in
// the first 10 ms of the start phase when a test begins.
class Car0102ActionTest : public ActuationTest {
protected:
    void SetUp() override {
        select(102);
        ASSERT_TRUE(clock_.settled());
    }
    void TearDown() override { close_action(); }

    // Closing joins the task, which notices only at its next wake-up, so time
    // moves while it closes. Returns the simulated ms the close took.
    int64_t close_action() {
        auto closed = std::async(std::launch::async, car0102_pin27_thread_close);
        const int64_t start_ms = clock_.now_ms();
        while (closed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock_.step_ms(10);
        return clock_.now_ms() - start_ms;
    }
    void request() { device_gpio_control(102, 27, 1); }
    // Soft-PWM duties of pins 5 and 7.
    std::pair<int, int> duties() { return {sim().soft_duty(5), sim().soft_duty(7)}; }
    void pass_start_phase() { ASSERT_TRUE(clock_.advance_ms(1000)); }

    SteppedClock clock_;
    ScopedClock scoped_clock_{clock_};
};

using Duties = std::pair<int, int>;

TEST_F(Car0102ActionTest, StartPhaseHoldsOneSecondAndIgnoresRequests) {
    EXPECT_EQ(duties(), Duties(80, 0));
    request();
    ASSERT_TRUE(clock_.advance_ms(990));
    EXPECT_EQ(duties(), Duties(80, 0));
    ASSERT_TRUE(clock_.advance_ms(10));
    EXPECT_EQ(duties(), Duties(0, 0));
    ASSERT_TRUE(clock_.advance_ms(100));
    EXPECT_EQ(duties(), Duties(0, 0)) << "the request of the start phase was kept";
}

TEST_F(Car0102ActionTest, RequestRunsThreePhasesOnceThenIsReadyAgain) {
    pass_start_phase();
    request();
    EXPECT_EQ(sim().level(27), 0);
    const Duties phases[] = {{0, 80}, {80, 0}, {80, 80}};
    ASSERT_TRUE(clock_.advance_ms(10));
    for (const Duties& expected : phases) {
        EXPECT_EQ(duties(), expected) << "at " << clock_.now_ms() << " ms";
        request();  // while running: ignored
        ASSERT_TRUE(clock_.advance_ms(500));
    }
    EXPECT_EQ(duties(), Duties(0, 0));
    ASSERT_TRUE(clock_.advance_ms(100));
    EXPECT_EQ(duties(), Duties(0, 0)) << "ran again on a request made while running";

    request();
    ASSERT_TRUE(clock_.advance_ms(10));
    EXPECT_EQ(duties(), Duties(0, 80));
}

// The one-second window between requests is measured on the monotonic clock:
// the date set backwards by an hour between two requests changes nothing.
TEST_F(Car0102ActionTest, WallClockStepDoesNotHoldTheNextRequest) {
    pass_start_phase();
    request();
    ASSERT_TRUE(clock_.advance_ms(1510));  // the three phases and a little more
    ASSERT_EQ(duties(), Duties(0, 0));
    clock_.jump_wall_ms(-3600 * 1000);
    request();
    ASSERT_TRUE(clock_.advance_ms(10));
    EXPECT_EQ(duties(), Duties(0, 80)) << "the request after the date step was refused";
}

TEST_F(Car0102ActionTest, CloseStopsMidPhaseAndStartupOpensAgain) {
    pass_start_phase();
    request();
    ASSERT_TRUE(clock_.advance_ms(10));
    ASSERT_EQ(duties(), Duties(0, 80));

    EXPECT_LT(close_action(), 500) << "the phase ran to its end";
    EXPECT_EQ(duties(), Duties(0, 0));

    car0102_pin27_startup();
    ASSERT_TRUE(clock_.settled());
    EXPECT_EQ(duties(), Duties(80, 0));
}

}  // namespace
