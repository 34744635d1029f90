// Recoil of the turret tanks and model 204's gun and hit sensor. The passes
// of the recoil task are run here on a manual clock, each at the moment the
// previous one asked for, as the task runs them: the timelines below are in
// exact simulated milliseconds. The last tests run the real task on its
// thread with the real clock and check only what follows what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actuation/drive_commands.h"
#include "actuation/models/tanks.h"
#include "actuation_fixture.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/time_base.h"
#include "platform/board_io_sim.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::ScopedLog;
using testing::ElementsAre;
using testing::IsEmpty;

// A board write and when it happened, in ms after the test's start.
struct Write {
    double at_ms;
    std::string op;
};

// The writes in [from_ms, to_ms) that are `op`.
std::vector<double> times_of(const std::vector<Write>& writes, const std::string& op, double from_ms = 0,
                             double to_ms = 1e12) {
    std::vector<double> out;
    for (const Write& w : writes)
        if (w.op == op && w.at_ms >= from_ms && w.at_ms < to_ms) out.push_back(w.at_ms);
    return out;
}

// Every write at or after from_ms.
std::vector<Write> writes_from(const std::vector<Write>& writes, double from_ms) {
    std::vector<Write> out;
    for (const Write& w : writes)
        if (w.at_ms >= from_ms) out.push_back(w);
    return out;
}

class TankRecoilTest : public ActuationTest {
protected:
    // Long after any recoil: a pass that runs before the first shot drives nothing.
    TankRecoilTest() { time_base_delay_back_set(kDelayBackCountMax); }

    double now_ms() { return static_cast<double>(clock_.monotonic_us() - origin_us_) / 1000; }
    void advance_to_ms(double at_ms) {
        const int64_t at_us = origin_us_ + static_cast<int64_t>(at_ms * 1000);
        if (at_us > clock_.monotonic_us()) clock_.advance_us(at_us - clock_.monotonic_us());
    }
    // Selects the model; the recorded writes start after its set-up.
    void start(int model) {
        select(model);
        trace_from_offset(trace_offset_);
    }
    // The task's first shot: the recoil starts now.
    void first_shot(int model) {
        start(model);
        tank_recoil_open(recoil_);
        ASSERT_TRUE(tank_recoil_fire(recoil_));
        wake();
    }
    // What a shot or a hit does to the running task: its next pass is now.
    void wake() { next_due_us_ = clock_.monotonic_us(); }

    // Runs the passes due before until_ms, as the task would, and leaves the
    // clock at until_ms.
    void run_until_ms(double until_ms) {
        const int64_t until_us = origin_us_ + static_cast<int64_t>(until_ms * 1000);
        while (next_due_us_ < until_us) {
            if (next_due_us_ > clock_.monotonic_us()) clock_.advance_us(next_due_us_ - clock_.monotonic_us());
            pass_now();
        }
        advance_to_ms(until_ms);
    }
    void pass_now() {
        const int64_t now_us = clock_.monotonic_us();
        next_due_us_ = std::max(pass_(recoil_, now_us), now_us + 1);
        ++passes_;
        record_writes();
    }

    // A turret command of model 204 on this test's state, now.
    void command0204(int pin, int value) {
        tank0204_turret_value(recoil_, pin, value, clock_.monotonic_us());
        record_writes();
        wake();
    }

    // The pin writes since the last look, stamped with the simulated time.
    void record_writes() {
        for (const std::string& op : trace_from_offset(trace_offset_)) {
            if (op.starts_with("pwmWrite") || op.starts_with("softPwmWrite") || op.starts_with("digitalWrite")) {
                writes_.push_back(Write{now_ms(), op});
            }
        }
    }

    int hit_phase() {
        std::lock_guard<std::mutex> lock(recoil_.mutex);
        return recoil_.hit_phase;
    }

    ManualClock clock_;
    ScopedClock scoped_clock_{clock_};
    const int64_t origin_us_ = clock_.monotonic_us();
    tank_recoil_t recoil_;
    tank_recoil_pass_fn pass_ = tank_recoil_pass;
    int64_t next_due_us_ = origin_us_;
    int passes_ = 0;
    std::streamoff trace_offset_ = 0;
    std::vector<Write> writes_;
};

// Grade 0 backward at 90 is throttle 100 on the falling row: 67 on pin 2.
constexpr const char* kBack = "pwmWrite 2 67";
constexpr const char* kHalt = "pwmWrite 2 75";

TEST_F(TankRecoilTest, Model202BacksOffFor150MsThenStopsUntil295Ms) {
    first_shot(202);
    run_until_ms(1000);

    // Delay count 0..30 (to 155 ms) backward, 31..59 (to 300 ms) the stop
    // command, on every 0.5 ms pass so that no other command outlasts it.
    const std::vector<double> back = times_of(writes_, kBack);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.front(), 0);
    EXPECT_EQ(back.back(), 154.5);
    EXPECT_EQ(back.size(), 310u);
    const std::vector<double> halt = times_of(writes_, kHalt);
    ASSERT_FALSE(halt.empty());
    EXPECT_EQ(halt.front(), 155);
    EXPECT_EQ(halt.back(), 299.5);
    EXPECT_EQ(halt.size(), 290u);
    EXPECT_EQ(times_of(writes_, "pwmWrite 21 75").size(), 600u) << "the turn channel rests throughout";
    EXPECT_THAT(writes_from(writes_, 300), IsEmpty());
}

TEST_F(TankRecoilTest, NoSecondRecoilWithinFiveSecondsOfTheShot) {
    first_shot(202);
    run_until_ms(1000);
    EXPECT_FALSE(tank_recoil_fire(recoil_)) << "a shot 1 s later";
    run_until_ms(1100);
    tank_recoil_burst_ended(recoil_);  // the fire gate ended the burst
    const int passes_before = passes_;
    run_until_ms(5004.5);
    EXPECT_FALSE(tank_recoil_fire(recoil_)) << "delay count 1000 is not past the re-arm";
    EXPECT_THAT(writes_from(writes_, 300), IsEmpty());
    // Between the stop command and the re-arm the task wakes once, near the
    // end, not every 0.5 ms.
    EXPECT_LT(passes_ - passes_before, 20);

    run_until_ms(5005.5);
    ASSERT_TRUE(tank_recoil_fire(recoil_)) << "re-armed at delay count 1001 (5005 ms)";
    wake();
    run_until_ms(5010);
    EXPECT_EQ(times_of(writes_, kBack, 5005).front(), 5005.5);
}

TEST_F(TankRecoilTest, ARecoilWaitsForTheBurstThatCausedItToEnd) {
    first_shot(202);
    run_until_ms(8000);
    EXPECT_FALSE(tank_recoil_fire(recoil_)) << "the burst is still on";
    tank_recoil_burst_ended(recoil_);
    EXPECT_TRUE(tank_recoil_fire(recoil_));
}

TEST_F(TankRecoilTest, NoRecoilBeforeTheTaskRuns) {
    start(202);
    EXPECT_FALSE(tank_recoil_fire(recoil_));
    run_until_ms(1000);
    EXPECT_THAT(writes_, IsEmpty());
}

// ------------------------------------------------------------ model 204

class Tank0204Test : public TankRecoilTest {
protected:
    Tank0204Test() { pass_ = tank0204_recoil_pass; }
};

TEST_F(Tank0204Test, FiresOnlyAfterFiveSecondsOfCoolingAndCutsTheGunMotorAfterOneAndAHalf) {
    start(204);
    run_until_ms(4999);  // from the task's first pass at 0 cooling and the gun motor count
    command0204(27, 1);
    run_until_ms(5000);
    command0204(27, 1);
    EXPECT_THAT(writes_from(writes_, 1600), IsEmpty()) << "not cooled before 5 s";

    run_until_ms(5000.5);
    command0204(27, 1);
    run_until_ms(5001);
    command0204(27, 1);  // cooling starts again with the shot
    command0204(26, 1);  // the gun motor waits for a hit after a shot
    run_until_ms(9000);

    EXPECT_EQ(times_of(writes_, "softPwmWrite 27 0"), (std::vector<double>{1500.001, 6500.501}))
        << "the motor's cut, once per run: from the first pass, then from the shot";
    EXPECT_EQ(times_of(writes_, "softPwmWrite 27 100"), std::vector<double>{5000.5});
    EXPECT_EQ(times_of(writes_, "softPwmWrite 26 0"), std::vector<double>{5000.5});
    EXPECT_EQ(writes_.size(), 4u);
}

TEST_F(Tank0204Test, GunMotorCommandRestartsTheCutTimer) {
    start(204);
    run_until_ms(2000);  // past the first cut
    command0204(26, 1);
    run_until_ms(2500);
    command0204(26, 1);
    run_until_ms(5000);
    EXPECT_EQ(times_of(writes_, "softPwmWrite 27 60"), (std::vector<double>{2000, 2500}));
    EXPECT_EQ(times_of(writes_, "softPwmWrite 27 0"), (std::vector<double>{1500.001, 4000.001}));
}

// A board without edge interrupts: the task polls the hit input instead.
class PolledBoard final : public BoardIo {
public:
    explicit PolledBoard(std::unique_ptr<BoardIoSim> sim) : sim_(std::move(sim)) {}
    int wiringPiSetup() override { return sim_->wiringPiSetup(); }
    void pinMode(int pin, int mode) override { sim_->pinMode(pin, mode); }
    void pullUpDnControl(int pin, int pud) override { sim_->pullUpDnControl(pin, pud); }
    void digitalWrite(int pin, int value) override { sim_->digitalWrite(pin, value); }
    int digitalRead(int pin) override { return sim_->digitalRead(pin); }
    void pwmSetClock(int pin, int divisor) override { sim_->pwmSetClock(pin, divisor); }
    void pwmSetRange(int pin, unsigned int range) override { sim_->pwmSetRange(pin, range); }
    void pwmWrite(int pin, int value) override { sim_->pwmWrite(pin, value); }
    int softPwmCreate(int pin, int initial, int range) override { return sim_->softPwmCreate(pin, initial, range); }
    void softPwmWrite(int pin, int value) override { sim_->softPwmWrite(pin, value); }
    const char* backend_name() const override { return "polled"; }

private:
    std::unique_ptr<BoardIoSim> sim_;
};

// Each hit test runs on the simulator, which reports edges by interrupt,
// and on a board that must be polled.
class Tank0204HitTest : public Tank0204Test, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        start(204);
        if (!GetParam()) board_install(std::make_unique<PolledBoard>(
                             std::make_unique<BoardIoSim>(tmp_ / "trace.jsonl", tmp_ / "inputs")));
        run_until_ms(2000);  // the first pass, and the gun motor's first cut
        writes_.clear();
    }

    // Sets input 12 and waits until the task has seen the falling edge: the
    // interrupt comes from the simulator's own thread.
    void hit() {
        set_inputs("12 0");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (hit_phase() == kHitWatching && std::chrono::steady_clock::now() < deadline) {
            pass_now();  // the interrupt's wake-up, or the next poll
            if (hit_phase() == kHitWatching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(hit_phase(), kHitConfirming);
    }

    // The recoil expected 100 ms after a hit at hit_ms: the feed off, then
    // backward to 155 ms and the stop command to 300 ms.
    void expect_recoil_after_hit_at(double hit_ms) {
        const double recoil_ms = hit_ms + 100;
        EXPECT_EQ(times_of(writes_, "softPwmWrite 27 0", hit_ms, hit_ms + 1000), std::vector<double>{recoil_ms});
        const std::vector<double> back = times_of(writes_, kBack, hit_ms, hit_ms + 1000);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.front(), recoil_ms);
        EXPECT_EQ(back.back(), recoil_ms + 154.5);
        const std::vector<double> halt = times_of(writes_, kHalt, hit_ms, hit_ms + 1000);
        ASSERT_FALSE(halt.empty());
        EXPECT_EQ(halt.back(), recoil_ms + 299.5);
    }
};

TEST_P(Tank0204HitTest, AHitRecoilsOneHundredMillisecondsLater) {
    hit();
    run_until_ms(3000);
    expect_recoil_after_hit_at(2000);
}

// A sensor stuck low is one hit: the tank must not keep reversing.
TEST_P(Tank0204HitTest, AStuckLowInputIsOneHit) {
    hit();
    run_until_ms(12000);
    expect_recoil_after_hit_at(2000);
    EXPECT_THAT(writes_from(writes_, 2400), IsEmpty());
}

TEST_P(Tank0204HitTest, AShortDipIsNoHit) {
    hit();
    set_inputs("12 1");
    run_until_ms(3000);
    EXPECT_THAT(writes_, IsEmpty());
    EXPECT_EQ(hit_phase(), kHitWatching);
}

TEST_P(Tank0204HitTest, TheNextHitNeedsTheInputToRiseFirst) {
    hit();
    run_until_ms(3000);
    set_inputs("12 1");
    // The simulator compares levels after each rewrite: give it this one
    // before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run_until_ms(4000);
    hit();
    run_until_ms(5000);
    expect_recoil_after_hit_at(4000);
}

TEST_P(Tank0204HitTest, AHitFreesTheGunMotorAfterAShot) {
    advance_to_ms(5100);  // cooled
    command0204(27, 1);
    command0204(26, 1);
    EXPECT_THAT(times_of(writes_, "softPwmWrite 26 60"), IsEmpty()) << "waiting for a hit";
    hit();
    run_until_ms(5300);
    command0204(26, 1);
    EXPECT_EQ(times_of(writes_, "softPwmWrite 26 60"), std::vector<double>{5300});
}

INSTANTIATE_TEST_SUITE_P(EdgesBy, Tank0204HitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Interrupt") : std::string("Polling");
                         });

// ------------------------------------------------------------ the task itself

// The real task on its thread, on the real clock: only what follows what.
class TankRecoilTaskTest : public ActuationTest {
protected:
    ~TankRecoilTaskTest() override { reset(); }

    void fire() {
        const JsonPtr body = json_parse(R"({"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}})");
        ASSERT_TRUE(body);
        message_4(body.get());
    }

    // Waits until the trace since `from` holds `op` after `after` (or at all).
    bool wait_for_write(size_t from, const std::string& op, const std::string& after = "") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> ops = trace_after(from);
            auto start = after.empty() ? ops.begin() : std::find(ops.begin(), ops.end(), after);
            if (start != ops.end() && std::find(start, ops.end(), op) != ops.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Runs of `op` in the trace since `from`: how many separate times it began.
    int runs_of(size_t from, const std::string& op) {
        int runs = 0;
        std::string previous;
        for (const std::string& current : trace_after(from)) {
            if (current.starts_with("pwmWrite 2 ")) {
                if (current == op && previous != op) ++runs;
                previous = current;
            }
        }
        return runs;
    }
};

TEST_F(TankRecoilTaskTest, TwoBrokersFiringAtOnceStartOneTaskAndOneRecoil) {
    ScopedLog log;
    const size_t from = select(202);
    std::latch both(2);
    auto broker = [&] {
        both.arrive_and_wait();
        fire();
    };
    std::thread a(broker);
    std::thread b(broker);
    a.join();
    b.join();
    ASSERT_TRUE(wait_for_write(from, kHalt, kBack));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the stop command
    EXPECT_EQ(runs_of(from, kBack), 1);
    EXPECT_THAT(log.messages("INFO"), testing::Contains("线程池打开").Times(1));
}

TEST_F(TankRecoilTaskTest, AShotAfterTheCloseStartsTheTaskAgain) {
    ScopedLog log;
    select(202);
    fire();
    device_end_close(202);
    const size_t from = mark();
    fire();
    EXPECT_TRUE(wait_for_write(from, kBack)) << "a recoil: the new task's first shot";
    EXPECT_THAT(log.messages("INFO"), testing::Contains("线程池打开").Times(2));
}

TEST_F(TankRecoilTaskTest, ReleaseAndNegativeValuesStartNothing) {
    ScopedLog log;
    const size_t from = select(202);
    tank_shot_stop_control(202, 27, -1);
    tank_shot_stop_control(202, 27, 0);  // the stop command
    tank_shot_stop_control(202, 26, 1);  // not the fire pin
    EXPECT_THAT(trace_after(from), ElementsAre("pwmWrite 21 75", "pwmWrite 2 75"));
    EXPECT_THAT(log.messages("INFO"), testing::Not(testing::Contains("线程池打开")));
}

TEST_F(TankRecoilTaskTest, Model204RecoilsAfterAHitOnItsInput) {
    const size_t from = select(204);
    fire();  // starts the task; not cooled yet, so no shot
    set_inputs("12 0");
    ASSERT_TRUE(wait_for_write(from, kBack, "softPwmWrite 27 0"));
    EXPECT_TRUE(wait_for_write(from, kHalt, kBack));
}

}  // namespace
