// Model 107, the car with a hobby ESC: the throttle mapping, the brake and
// neutral sequences the ESC needs before it reverses, the drive messages, the
// steering wheel, the silence stop and the idle manoeuvre, on a manual clock
// with the test playing the ESC thread (a pass on every wake-up and at every
// deadline); then the real ESC thread on a clock whose waits the test
// releases, and the locks under callers on many threads.
#include "actuation/models/car0107.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actuation_fixture.h"
#include "core/clock.h"
#include "core/control_watchdog.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;
using actuation_test::ScopedLog;
using testing::Contains;
using testing::ElementsAre;
using testing::Pair;

std::atomic<int> s_spawns{0};

// Makes no thread: the test is the ESC thread.
bool no_thread(std::thread& /*out*/, void (*/*loop*/)()) {
    ++s_spawns;
    return true;
}
bool refused_thread(std::thread& /*out*/, void (*/*loop*/)()) { return false; }

// Model 107 selected with its background work closed again, so that nothing
// but the test ticks the ESC; each test installs the clock it needs.
class Car0107Base : public ActuationTest {
protected:
    void SetUp() override {
        car0107_esc_thread_set_spawn(no_thread);
        select(107);
        car0107_idle_thread_close();
    }
    void TearDown() override {
        car0107_idle_thread_close();
        car0107_esc_thread_set_spawn(nullptr);
    }
};

// Manual time. A sleep (the idle manoeuvre's phases) goes to the fixture,
// which lets the ESC thread run through it.
class PlayClock final : public Clock {
public:
    int64_t monotonic_us() override { return manual_.monotonic_us(); }
    int64_t wall_ms() override { return manual_.wall_ms(); }
    void sleep_us(int64_t us) override {
        if (on_sleep) {
            on_sleep(us);
        } else {
            manual_.advance_us(us);
        }
    }
    void advance_us(int64_t us) { manual_.advance_us(us); }
    std::function<void(int64_t us)> on_sleep;

private:
    ManualClock manual_;
};

constexpr int64_t kStillHeld = -1;

// One stretch of equal pin-21 writes: its count, when it began and when the
// next value replaced it (or now).
struct Stretch {
    int counts;
    int64_t from_ms;
    int64_t to_ms;
    int64_t ms() const { return to_ms - from_ms; }
};

class Car0107Test : public Car0107Base {
protected:
    void SetUp() override {
        Car0107Base::SetUp();
        scoped_.emplace(clock_);
        seen_ = mark();
        wake();  // the thread's first pass
    }
    void TearDown() override {
        clock_.on_sleep = nullptr;
        Car0107Base::TearDown();
    }

    int64_t now_ms() { return clock_.monotonic_us() / 1000; }

    // The ESC thread woken: one pass now, the next one a period later.
    void wake() {
        period_ms_ = car0107_esc_thread_pass();
        next_pass_ms_ = now_ms() + period_ms_;
        record();
    }
    // Time moves on by ms with the ESC thread's passes at their deadlines.
    void run_ms(int64_t ms) {
        const int64_t end_ms = now_ms() + ms;
        while (next_pass_ms_ <= end_ms) {
            clock_.advance_us((next_pass_ms_ - now_ms()) * 1000);
            wake();
        }
        clock_.advance_us((end_ms - now_ms()) * 1000);
    }
    // Time moves on by ms while the thread gets no turn (a loaded machine).
    void starve_ms(int64_t ms) { clock_.advance_us(ms * 1000); }

    // Message 3, and for modes 1 and 2 the tick of the wake-up it sends.
    void phone(int mode, int val) {
        const drive_command_t c = drive(mode, val);
        device_walk_control(107, &c);
        record();
        if (mode == 1 || mode == 2) wake();
    }
    void wheel(int mode, int val) {
        const drive_command_t c = drive(mode, val);
        car0107_control_steering_change_process(&c);
        record();
        wake();
    }
    // The watchdog's 100 ms ticks without messages; its stop wakes the thread.
    void silence_ms(int64_t ms) {
        for (int64_t done = 0; done < ms; done += 100) {
            run_ms(100);
            if (control_watchdog_tick(actuation_silence_tick) == kControlStopTicks) {
                record();
                wake();
            }
        }
    }

    // Notes the new pin-21 writes at the current time.
    void record() {
        const int64_t t = now_ms();
        for (const std::string& op : trace_after(seen_)) {
            int counts = 0;
            if (std::sscanf(op.c_str(), "pwmWrite 21 %d", &counts) == 1) writes_.push_back({t, counts});
        }
        seen_ = mark();
    }
    // The number of pin-21 writes so far, to pass to runs() and values().
    size_t writes() const { return writes_.size(); }
    // Pin-21 writes from write number `from` on, as runs of one value.
    std::vector<Stretch> runs(size_t from) {
        std::vector<Stretch> out;
        for (size_t i = from; i < writes_.size(); ++i) {
            const auto& [t, counts] = writes_[i];
            if (!out.empty() && out.back().counts == counts) continue;
            if (!out.empty()) out.back().to_ms = t;
            out.push_back({counts, t, t});
        }
        if (!out.empty()) out.back().to_ms = now_ms();
        return out;
    }
    // The same as (counts, ms held); the last one, still held, has no length.
    std::vector<std::pair<int, int64_t>> held(size_t from) {
        std::vector<std::pair<int, int64_t>> out;
        const std::vector<Stretch> all = runs(from);
        for (size_t i = 0; i < all.size(); ++i) {
            out.emplace_back(all[i].counts, i + 1 < all.size() ? all[i].ms() : kStillHeld);
        }
        return out;
    }
    std::vector<int> values(size_t from) {
        std::vector<int> out;
        for (const Stretch& r : runs(from)) out.push_back(r.counts);
        return out;
    }
    int pin21() { return sim().pwm_value(21); }
    int pin2() { return sim().pwm_value(2); }
    esc_record_t esc() { return car0107_snapshot().esc; }

    PlayClock clock_;
    std::optional<ScopedClock> scoped_;
    size_t seen_ = 0;
    std::vector<std::pair<int64_t, int>> writes_;  // (ms, counts) of every pin-21 write
    int period_ms_ = 0;
    int64_t next_pass_ms_ = 0;
};

// ------------------------------------------------------------ mappings

TEST(Car0107Mapping, PulseCountsTruncateWithinTheServoRange) {
    const std::pair<int, int> cases[] = {{1652, 82}, {1640, 82}, {1500, 75}, {1100, 55}, {1396, 69},
                                         {1000, 50}, {999, 50},  {2000, 100}, {2500, 100}, {INT_MIN, 50}};
    for (const auto& [pulse, counts] : cases) EXPECT_EQ(car0107_pulse_counts(pulse), counts) << pulse << " us";
}

TEST(Car0107Mapping, DriveValuesSpreadOverTheirSourcesRange) {
    struct Case {
        int direction;
        int val;
        int source;
        int pulse_us;
    };
    const int phone = kCar0107SourcePhone;
    const int wheel = kCar0107SourceWheel;
    const Case cases[] = {
        {1, 53, phone, 1560},  {1, 100, phone, 1604}, {1, 150, phone, 1652},    {1, 200, phone, 1700},
        {2, 53, phone, 1440},  {2, 100, phone, 1396}, {2, 150, phone, 1348},    {2, 200, phone, 1300},
        {1, INT_MAX, phone, 1700},  // clamped before any arithmetic
        {1, 52, phone, 1500},  {2, -40, phone, 1500}, {2, INT_MIN, phone, 1500}, {3, 100, phone, 1500},
        {1, 53, wheel, 1560},  {1, 100, wheel, 1627}, {1, 150, wheel, 1700},    {1, 200, wheel, 1700},
        {2, 150, wheel, 1300}, {2, INT_MAX, kCar0107SourceNone, 1300},
        // Both sides of each end: 52 and 53, 54 and 55 (the first microsecond
        // up), 200 and 201 for the phone, 150 and 151 for any other source.
        {2, 52, phone, 1500},  {1, 54, phone, 1560},  {1, 55, phone, 1561},    {2, 55, phone, 1439},
        {1, 201, phone, 1700}, {2, 201, phone, 1300}, {1, 52, wheel, 1500},    {2, 53, wheel, 1440},
        {1, 151, wheel, 1700}, {2, 151, wheel, 1300}, {2, 100, wheel, 1373},   {2, 200, wheel, 1300},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(car0107_throttle_to_us(c.direction, c.val, c.source), c.pulse_us)
            << "direction " << c.direction << " val " << c.val << " source " << c.source;
    }
}

// ------------------------------------------------------------ drive messages

TEST_F(Car0107Test, ForwardFromRestDrivesAtOnceAndRampsFourMicrosecondsPerTick) {
    const size_t from = writes();
    const drive_command_t forward = drive(1, 150);
    device_walk_control(107, &forward);
    record();
    EXPECT_THAT(values(from), ElementsAre(82)) << "before the thread's tick";
    EXPECT_EQ(esc().target_us, 1652);
    // The direct write stores 1640 (82 counts); the handler's own tick and
    // the wake-up's each move 4 us.
    EXPECT_EQ(esc().output_us, 1644);
    wake();
    EXPECT_EQ(esc().output_us, 1648);
    run_ms(20);
    EXPECT_EQ(esc().output_us, 1652);
    run_ms(100);
    EXPECT_EQ(esc().state, kEscForward);
    EXPECT_THAT(values(from), ElementsAre(82));
}

TEST_F(Car0107Test, ForwardZeroBrakesTwoTicksAndAHundredMsThenHoldsNeutralFortyMs) {
    ScopedLog log;
    phone(1, 150);
    run_ms(200);
    const size_t from = writes();
    phone(1, 0);
    EXPECT_EQ(period_ms_, 10) << "the thread ticks every 10 ms while braking";
    run_ms(130);
    EXPECT_EQ(esc().state, kEscNeutralUnlock);
    run_ms(20);
    EXPECT_EQ(esc().state, kEscNeutral);
    EXPECT_THAT(held(from), ElementsAre(Pair(55, 100), Pair(75, kStillHeld)));
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 ESC FORWARD STOP mode=1 val=0: BRAKE 1100us for 100ms"));
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 ESC BRAKE_THEN_NEUTRAL -> NEUTRAL_UNLOCK (40ms, keep 1500us)"));
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 ESC NEUTRAL_UNLOCK -> NEUTRAL (keep 1500us continuously)"));
}

// Time alone does not end the brake: a starved thread still gives it two ticks.
TEST_F(Car0107Test, BrakeNeedsTwoTicksEvenPastItsDeadline) {
    phone(1, 150);
    const drive_command_t stop = drive(1, 0);
    device_walk_control(107, &stop);  // no wake-up reaches the thread
    starve_ms(300);
    wake();
    EXPECT_EQ(pin21(), 55) << "first tick of the brake";
    EXPECT_EQ(esc().state, kEscBrakeThenNeutral);
    wake();
    EXPECT_EQ(pin21(), 75);
    EXPECT_EQ(esc().state, kEscNeutralUnlock);
}

TEST_F(Car0107Test, ReverseWhileForwardBrakesFiftyMsHoldsNeutralFortyMsThenReverses) {
    ScopedLog log;
    phone(1, 150);
    run_ms(200);
    const size_t from = writes();
    phone(2, 100);
    run_ms(100);
    EXPECT_THAT(held(from), ElementsAre(Pair(55, 50), Pair(75, 40), Pair(69, kStillHeld)));
    EXPECT_EQ(esc().target_us, 1396);
    const std::vector<std::string> info = log.messages("INFO");
    EXPECT_THAT(info, Contains("car0107 ESC FORWARD -> BRAKE_THEN_REVERSE"));
    EXPECT_THAT(info, Contains("car0107 ESC BRAKE_THEN_REVERSE -> NEUTRAL_UNLOCK (40ms)"));
    EXPECT_THAT(info,
                Contains("car0107 ESC BRAKE_THEN_REVERSE -> RAMP_REVERSE (target 1396us, start 1380us past deadzone)"));
}

TEST_F(Car0107Test, ReverseRampsTwoMicrosecondsPerTickFromTheFirstCount) {
    phone(1, 150);
    phone(2, 100);
    run_ms(90);
    ASSERT_EQ(esc().state, kEscRamp);
    ASSERT_EQ(esc().output_us, 1380);
    for (int pulse = 1382; pulse <= 1396; pulse += 2) {
        run_ms(20);
        ASSERT_EQ(esc().output_us, pulse);
    }
    EXPECT_EQ(esc().state, kEscReverse);
    EXPECT_EQ(pin21(), 69);
}

TEST_F(Car0107Test, NewReverseValueDuringTheBrakeChangesOnlyTheReverseValue) {
    phone(1, 150);
    run_ms(200);
    const size_t from = writes();
    phone(2, 100);
    run_ms(20);
    phone(2, 200);
    run_ms(100);
    // The brake keeps its deadline; the reverse is at 200 (1300 us).
    EXPECT_THAT(held(from), ElementsAre(Pair(55, 50), Pair(75, 40), Pair(65, kStillHeld)));
}

TEST_F(Car0107Test, ReverseDuringTheForwardBrakeReusesIt) {
    ScopedLog log;
    phone(1, 150);
    const size_t from = writes();
    phone(1, 0);
    run_ms(30);
    phone(2, 100);
    run_ms(100);
    // The 50 ms count from the start of the first brake.
    EXPECT_THAT(held(from), ElementsAre(Pair(55, 50), Pair(75, 40), Pair(69, kStillHeld)));
    const std::vector<std::string> info = log.messages("INFO");
    EXPECT_THAT(info, Contains("car0107 ESC BRAKE_THEN_NEUTRAL -> BRAKE_THEN_REVERSE (reuse brake)"));
    EXPECT_THAT(info, Contains("car0107 ESC reuse current brake: elapsed=30ms ticks=2 remaining_ticks=0"));
}

TEST_F(Car0107Test, ForwardDuringNeutralUnlockWaitsForTheEndOfTheHold) {
    ScopedLog log;
    phone(1, 150);
    phone(1, 0);
    run_ms(100);
    ASSERT_EQ(esc().state, kEscNeutralUnlock);
    const size_t from = writes();
    run_ms(10);
    phone(1, 120);
    EXPECT_THAT(log.messages("INFO"),
                Contains("car0107 ESC NEUTRAL_UNLOCK queue FORWARD until minimum neutral hold completes"));
    EXPECT_EQ(pin21(), 75);
    run_ms(60);
    const std::vector<Stretch> r = runs(from);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].counts, 75);
    EXPECT_GE(r[0].ms(), 40);
    EXPECT_LT(r[0].ms(), 60) << "applied at the first tick after the hold";
    EXPECT_EQ(r[1].counts, 81);  // 1623 us
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 ESC NEUTRAL -> FORWARD DIRECT PWM (1623us)"));
}

// What a second drive message does to a car reversing at 100 (69 counts).
TEST_F(Car0107Test, WhileReversing) {
    struct Case {
        int mode;
        int val;
        int state;
        int counts;
        const char* line;  // logged by the second message; null: nothing checked
    };
    const Case cases[] = {
        {1, 52, kEscReverse, 69, nullptr},  // 52 asks for nothing: reverse stays in force
        {2, 40, kEscNeutral, 75, "car0107 ESC REVERSE -> NEUTRAL_DIRECT"},
        {2, 0, kEscNeutral, 75, "car0107 ESC REVERSE STOP mode=2 val=0 -> NEUTRAL 1500us"},
        {1, 150, kEscForward, 82, "car0107 ESC REVERSE -> FORWARD DIRECT PWM (1652us)"},  // no brake needed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " val " << c.val);
        car0107_middle_pwm();
        ScopedLog log;
        phone(2, 100);
        run_ms(100);
        ASSERT_EQ(pin21(), 69);
        const size_t from = writes();
        phone(c.mode, c.val);
        EXPECT_EQ(esc().state, c.state);
        EXPECT_THAT(values(from), ElementsAre(c.counts)) << "at once, and nothing else";
        run_ms(100);
        EXPECT_THAT(values(from), ElementsAre(c.counts));
        if (c.line != nullptr) {
            EXPECT_THAT(log.messages("INFO"), Contains(c.line));
        }
    }
}

TEST_F(Car0107Test, SteeringCommandsActAtOnceAsOnTheLargeCar) {
    const std::pair<int, int> cases[][2] = {
        {{3, 44}, {75, 0}}, {{3, 45}, {86, 0}}, {{3, 70}, {100, 0}}, {{4, 45}, {66, 0}}, {{4, 70}, {44, 0}},
    };
    for (const auto& c : cases) {
        phone(c[0].first, c[0].second);
        EXPECT_EQ(pin2(), c[1].first) << "mode " << c[0].first << " val " << c[0].second;
    }
    EXPECT_EQ(pin21(), 75) << "steering leaves the throttle alone";
}

TEST_F(Car0107Test, ExtremeValuesAreClampedNotOverflowed) {
    struct Case {
        int mode;
        int val;
        int counts;
    };
    const Case cases[] = {{1, INT_MAX, 85}, {2, INT_MAX, 65}, {1, INT_MIN, 75}, {2, INT_MIN, 75}};
    for (const Case& c : cases) {
        car0107_middle_pwm();
        run_ms(300);
        phone(c.mode, c.val);
        EXPECT_EQ(pin21(), c.counts) << "mode " << c.mode << " val " << c.val;
    }
}

// ------------------------------------------------------------ silence stop

TEST_F(Car0107Test, SilenceStopBrakesOnlyACarGoingForward) {
    struct Case {
        int mode;
        int val;
        std::vector<int> sequence;  // pin-21 values from the command on
    };
    const Case cases[] = {{2, 100, {69, 75}}, {1, 150, {82, 55, 75}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        car0107_middle_pwm();
        run_ms(300);
        const size_t from = writes();
        const int64_t sent_ms = now_ms();
        phone(c.mode, c.val);
        board().pwmWrite(2, 33);
        silence_ms(1000);
        EXPECT_EQ(values(from), c.sequence) << "one stop, after 500 ms";
        const std::vector<Stretch> r = runs(from);
        ASSERT_EQ(r.size(), c.sequence.size());
        EXPECT_EQ(r[1].from_ms - sent_ms, 500);
        if (c.sequence.size() == 3) {
            EXPECT_EQ(r[1].ms(), 100) << "the brake";
        }
        EXPECT_EQ(pin2(), 75);
        EXPECT_EQ(esc().state, kEscNeutral);
    }
}

// ------------------------------------------------------------ steering wheel

// The wheel's modes are crossed on this car: its backward drives forward,
// and its forward reverses at six tenths of its speed.
TEST_F(Car0107Test, WheelBackwardDrivesForwardRampingFourMicrosecondsPerTick) {
    wheel(2, 200);
    EXPECT_EQ(pin21(), 78) << "starts at the smallest forward pulse";
    int previous_us = esc().output_us;
    for (int i = 0; i < 20; ++i) {
        run_ms(20);
        const esc_record_t e = esc();
        ASSERT_EQ(e.output_us, std::min(previous_us + 4, e.target_us)) << "pass " << i;
        previous_us = e.output_us;
    }
    EXPECT_GT(pin21(), 78);
}

TEST_F(Car0107Test, WheelForwardReversesAtSixTenthsAndStopsAfterTwoHundredPasses) {
    wheel(1, 200);  // target speed 100, approached up to 60
    EXPECT_EQ(pin21(), 72);
    run_ms(198 * 20);
    // Speed 60 asks for val 87: 1391 us. The full target would give 1355 us (67).
    EXPECT_EQ(esc().target_us, 1391);
    EXPECT_EQ(pin21(), 69);
    run_ms(20);  // the 200th pass since the wheel message
    EXPECT_EQ(pin21(), 75);
    EXPECT_EQ(esc().state, kEscNeutral);
}

// The wheel's value is any int the message carries: the dead band and the
// cap hold at their edges and at the ends of the range.
TEST_F(Car0107Test, WheelSpeedDeadBandAndCapAtTheirEdges) {
    struct Case {
        int mode;
        int val;
        int target_speed;
        int speed_mode;
    };
    const Case cases[] = {
        {1, INT_MIN, 0, 0}, {2, -1, 0, 0},       {1, 49, 0, 0},        {1, 50, 0, 1},       {2, 50, 0, 2},
        {1, 200, 100, 1},   {1, 201, 100, 1},    {1, INT_MAX, 100, 1}, {2, 200, 80, 2},     {2, INT_MAX, 80, 2},
    };
    for (const Case& c : cases) {
        wheel(c.mode, c.val);
        const car0107_control_t control = car0107_snapshot().control;
        EXPECT_EQ(control.target_speed, c.target_speed) << "mode " << c.mode << " val " << c.val;
        EXPECT_EQ(control.speed_mode, c.speed_mode) << "mode " << c.mode << " val " << c.val;
    }
}

TEST_F(Car0107Test, WheelSteeringUsesTheSharedTickAndDrivesNothingElse) {
    wheel(3, 180);
    car0107_steering_smooth_all();
    EXPECT_EQ(pin2(), 95);
    for (int i = 0; i < 58; ++i) car0107_steering_smooth_all();
    EXPECT_EQ(pin2(), 95);
    car0107_steering_smooth_all();
    EXPECT_EQ(pin2(), 75) << "a steering command holds 60 ticks";
    wheel(4, 0);
    EXPECT_EQ(pin2(), 75);
    EXPECT_EQ(pin21(), 75);

    phone(1, 150);  // the phone takes over: the steering tick lets go
    board().pwmWrite(2, 33);
    car0107_steering_smooth_all();
    EXPECT_EQ(pin2(), 33);
}

// ------------------------------------------------------------ idle monitor

class Car0107IdleTest : public Car0107Test {
protected:
    void SetUp() override {
        Car0107Test::SetUp();
        clock_.on_sleep = [this](int64_t us) {
            sleeps_.push_back({pin21(), us / 1000});
            wake();  // the manoeuvre wakes the thread before each wait
            if (on_sleep) on_sleep(sleeps_.size() - 1);
            run_ms(us / 1000);
        };
        car0107_notify_control_activity();
    }

    std::vector<std::pair<int, int64_t>> sleeps_;  // (pin 21, ms) of each wait
    std::function<void(size_t index)> on_sleep;
};

using Sleep = std::pair<int, int64_t>;

TEST_F(Car0107IdleTest, FiveMinutesWithoutControlRunTheWakeUpManoeuvre) {
    ScopedLog log;
    starve_ms(299 * 1000);
    wake();
    car0107_idle_check();
    EXPECT_TRUE(sleeps_.empty()) << "idle for less than five minutes";

    starve_ms(1000);
    wake();
    const size_t from = writes();
    car0107_idle_check();
    EXPECT_THAT(sleeps_, ElementsAre(Sleep{72, 600}, Sleep{75, 150}, Sleep{78, 600}, Sleep{55, 250}));
    EXPECT_THAT(held(from),
                ElementsAre(Pair(72, 600), Pair(75, 150), Pair(78, 600), Pair(55, 100), Pair(75, kStillHeld)));
    EXPECT_EQ(pin2(), 75);
    EXPECT_EQ(esc().state, kEscNeutral);
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 idle 5min: wakeup maneuver (reverse->forward->brake)"));
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 idle maneuver: reverse 1440us for 600ms"));
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 idle maneuver: forward 1560us for 600ms"));
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 idle maneuver: forward brake 1100us for 100ms"));

    sleeps_.clear();
    car0107_idle_check();
    EXPECT_TRUE(sleeps_.empty()) << "the manoeuvre counts as control";
}

TEST_F(Car0107IdleTest, AnActiveEscIsLeftAlone) {
    phone(2, 100);  // reversing, and no watchdog to stop it here
    starve_ms(301 * 1000);
    car0107_idle_check();
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(car0107_esc_is_active());
}

// Every kind of control restarts the five minutes: a check 5 minutes after
// the previous control but less than 5 minutes after this one leaves the
// ESC alone, and the check 5 minutes after this one runs the manoeuvre.
TEST_F(Car0107IdleTest, EachControlRestartsTheFiveMinutes) {
    struct Case {
        const char* what;
        std::function<void()> control;
    };
    const Case cases[] = {
        {"phone forward, then released", [this] { phone(1, 100); phone(1, 0); }},
        {"phone reverse, then released", [this] { phone(2, 100); phone(2, 0); }},
        {"phone steering", [this] { phone(3, 80); }},
        {"wheel steering", [this] { wheel(3, 90); }},
        {"wheel speed below its dead band", [this] { wheel(1, 20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        car0107_middle_pwm();
        run_ms(300);
        car0107_notify_control_activity();
        starve_ms(200 * 1000);
        wake();
        c.control();
        run_ms(300);  // a brake runs out: the ESC is idle again
        ASSERT_FALSE(car0107_esc_is_active());
        starve_ms(100 * 1000);
        wake();
        sleeps_.clear();
        car0107_idle_check();
        EXPECT_TRUE(sleeps_.empty()) << "5 min after the previous control, 100 s after this one";
        starve_ms(199 * 1000);
        wake();
        car0107_idle_check();
        EXPECT_TRUE(sleeps_.empty()) << "just under 5 min after this one";
        starve_ms(1000);
        wake();
        car0107_idle_check();
        EXPECT_EQ(sleeps_.size(), 4u) << "5 min after this one";
    }
}

// A message in any phase ends the manoeuvre at its next check; the car
// then does what the message says.
TEST_F(Car0107IdleTest, ManoeuvreGivesWayToAMessage) {
    const char* const yields[] = {
        "car0107 idle maneuver: yield at neutral (control taken)",
        "car0107 idle maneuver: yield before forward (control taken)",
        "car0107 idle maneuver: yield before brake (control taken)",
    };
    for (size_t phase = 0; phase < std::size(yields); ++phase) {
        SCOPED_TRACE(testing::Message() << "message in phase " << phase);
        car0107_middle_pwm();
        run_ms(300);
        car0107_notify_control_activity();
        starve_ms(300 * 1000);
        wake();
        sleeps_.clear();
        ScopedLog log;
        size_t message_from = 0;
        on_sleep = [&](size_t index) {
            if (index != phase) return;
            message_from = writes();
            phone(2, 150);
        };
        car0107_idle_check();
        on_sleep = nullptr;
        EXPECT_EQ(sleeps_.size(), phase + 1);
        EXPECT_THAT(log.messages("INFO"), Contains(yields[phase]));
        run_ms(500);
        for (int counts : values(message_from)) EXPECT_LE(counts, 75) << "the manoeuvre drove on after the message";
        EXPECT_EQ(car0107_snapshot().control.control_source, kCar0107SourcePhone);
    }
}

// ------------------------------------------------------------ the real thread

// Monotonic time moves only when the test says; a wait returns when the
// waiter's condition variable is notified (a wake-up, or the test moving
// time), so the real ESC thread ticks exactly when the test lets it.
class GateClock final : public Clock {
public:
    int64_t monotonic_us() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_us_;
    }
    int64_t wall_ms() override { return 1700000000000 + monotonic_us() / 1000; }
    void sleep_us(int64_t us) override { advance_us(us); }
    void wait_us(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t us) override {
        {
            std::lock_guard<std::mutex> own(mutex_);
            ++waits_;
            waits_for_us_.push_back(us);
            waiter_mutex_ = lock.mutex();
            waiter_cv_ = &cv;
            waiting_ = true;
        }
        changed_.notify_all();
        cv.wait(lock);
        std::lock_guard<std::mutex> own(mutex_);
        waiting_ = false;
    }
    // Moves time and lets the waiter look at it.
    void advance_us(int64_t us) {
        std::mutex* waiter_mutex = nullptr;
        std::condition_variable* waiter_cv = nullptr;
        {
            std::lock_guard<std::mutex> own(mutex_);
            now_us_ += us;
            waiter_mutex = waiter_mutex_;
            waiter_cv = waiter_cv_;
        }
        if (waiter_cv == nullptr) return;
        { std::lock_guard<std::mutex> waiter(*waiter_mutex); }  // it is inside its wait, not before it
        waiter_cv->notify_all();
    }
    int waits() {
        std::lock_guard<std::mutex> own(mutex_);
        return waits_;
    }
    // Until the thread waits again after wait number `after`; false after 5 s.
    bool waiting_after(int after) {
        std::unique_lock<std::mutex> own(mutex_);
        return changed_.wait_for(own, std::chrono::seconds(5), [&] { return waits_ > after && waiting_; });
    }
    int64_t last_wait_us() {
        std::lock_guard<std::mutex> own(mutex_);
        return waits_for_us_.empty() ? -1 : waits_for_us_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t now_us_ = 5000000;
    int waits_ = 0;
    bool waiting_ = false;
    std::vector<int64_t> waits_for_us_;
    std::mutex* waiter_mutex_ = nullptr;
    std::condition_variable* waiter_cv_ = nullptr;
};

class Car0107ThreadTest : public Car0107Base {
protected:
    void SetUp() override {
        Car0107Base::SetUp();
        car0107_esc_thread_set_spawn(nullptr);
    }
    void TearDown() override {
        Car0107Base::TearDown();  // joins the thread before the clock goes
        scoped_.reset();
    }
    // Does `action` and waits until the thread has done what it causes.
    void then_settled(const std::function<void()>& action) {
        const int before = clock_.waits();
        action();
        ASSERT_TRUE(clock_.waiting_after(before)) << "the ESC thread did not wait again";
    }
    int output_us() { return car0107_snapshot().esc.output_us; }

    GateClock clock_;
    std::optional<ScopedClock> scoped_{std::in_place, clock_};
};

TEST_F(Car0107ThreadTest, TicksOnEveryWakeUpAndAtItsAbsoluteDeadline) {
    then_settled([] { car0107_esc_thread_start(); });
    EXPECT_EQ(clock_.last_wait_us(), 20000);

    then_settled([] {
        const drive_command_t c = drive(1, 150);
        device_walk_control(107, &c);
    });
    EXPECT_EQ(output_us(), 1648) << "direct 1640, the handler's tick and the wake-up's";

    then_settled([&] { clock_.advance_us(12000); });
    EXPECT_EQ(output_us(), 1648) << "no tick before the deadline";
    EXPECT_EQ(clock_.last_wait_us(), 8000) << "the rest of the same 20 ms";

    then_settled([&] { clock_.advance_us(8000); });
    EXPECT_EQ(output_us(), 1652);

    then_settled([] {
        const drive_command_t c = drive(1, 0);
        device_walk_control(107, &c);
    });
    EXPECT_EQ(clock_.last_wait_us(), 10000) << "10 ms while braking";
    EXPECT_EQ(sim().pwm_value(21), 55);
}

TEST_F(Car0107ThreadTest, StartsOnceAndLogsItsLifecycle) {
    ScopedLog log;
    car0107_esc_thread_set_spawn(no_thread);
    s_spawns = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back(car0107_esc_thread_start);
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(s_spawns.load(), 1);
    car0107_esc_thread_close();
    EXPECT_THAT(log.messages("INFO"), ElementsAre("car0107 esc thread started (20ms tick, dedicated pthread)",
                                                  "car0107 esc thread closed"));
}

TEST_F(Car0107ThreadTest, RefusedThreadIsLoggedAndTriedAgainByTheNextCommand) {
    ScopedLog log;
    car0107_esc_thread_set_spawn(refused_thread);
    const drive_command_t forward = drive(1, 150);
    device_walk_control(107, &forward);
    EXPECT_EQ(sim().pwm_value(21), 82) << "the command still drives";
    EXPECT_THAT(log.messages("ERROR"), ElementsAre("car0107 esc thread create failed"));
    car0107_esc_thread_set_spawn(no_thread);
    device_walk_control(107, &forward);
    EXPECT_THAT(log.messages("INFO"), Contains("car0107 esc thread started (20ms tick, dedicated pthread)"));
}

// On the system clock: the monitor's 10 s wait ends at once when it is closed.
using Car0107MonitorTest = Car0107Base;

TEST_F(Car0107MonitorTest, StartupAndCloseLogTheirSteps) {
    ScopedLog log;
    car0107_idle_startup();
    car0107_idle_thread_close();
    EXPECT_THAT(log.messages("INFO"),
                ElementsAre("car0107 idle monitor thread pool opened", "car0107 idle monitor task start",
                            "car0107 idle monitor enabled: wakeup maneuver every 5min when idle",
                            "car0107 idle monitor task exit", "car0107 idle monitor and ESC threads closed"));
}

// On the system clock with the real thread: a stop that brakes a car going
// forward, followed at once by the close of the stop path, still ends at
// neutral instead of leaving the brake pulse on pin 21 after the exit.
TEST_F(Car0107MonitorTest, CloseRightAfterAStopFinishesTheBrake) {
    car0107_esc_thread_set_spawn(nullptr);
    car0107_esc_thread_start();
    const drive_command_t forward = drive(1, 150);
    device_walk_control(107, &forward);
    car0107_middle_pwm();
    ASSERT_EQ(sim().pwm_value(21), 55) << "the stop brakes a car going forward";
    car0107_esc_thread_close();
    EXPECT_EQ(sim().pwm_value(21), 75);
    EXPECT_EQ(car0107_snapshot().esc.state, kEscNeutral);
}

// ------------------------------------------------------------ locks

// Messages on two broker threads, the watchdog running the stop with its
// counter locked, the ESC thread and the steering tick, all at once: the
// drive handlers reset the counter before taking the model lock, never
// inside it, so none of them can hold one lock while waiting for the other.
TEST_F(Car0107Base, ConcurrentCallersNeverDeadlock) {
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    const auto messages = [](int mode) {
        for (int i = 0; i < kRounds; ++i) {
            const drive_command_t c = drive(i % 3 == 0 ? 3 - mode : mode, (i * 37) % 201);
            device_walk_control(107, &c);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(messages, 1);
    threads.emplace_back(messages, 2);
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) control_watchdog_tick(actuation_silence_tick);
    });
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            const drive_command_t c = drive(1 + i % 4, (i * 13) % 201);
            car0107_control_steering_change_process(&c);
            car0107_steering_smooth_all();
            car0107_esc_thread_pass();
        }
    });
    std::thread joiner([&] {
        for (std::thread& t : threads) t.join();
        done = true;
    });
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
        std::fprintf(stderr, "car0107 callers deadlocked\n");
        std::abort();
    }
    joiner.join();
    const int state = car0107_snapshot().esc.state;
    EXPECT_GE(state, kEscNeutral);
    EXPECT_LE(state, kEscRamp);
}

}  // namespace
