// Recoil of the turret tanks 202-204: after a shot (204: after a hit) the
// tank backs off for 150 ms, sends the stop command until 295 ms, and may
// recoil again 5 s after the shot. The timing is the 5 ms delay count of the
// time base, reset when a recoil starts.
//
// The task runs passes on a 0.5 ms grid of absolute monotonic deadlines while
// the recoil moves (a sleep of 0.5 ms after each pass would stretch every
// duration by the pass's own time and the scheduler's lateness), and sleeps
// through the stretches where nothing it does can change: it wakes once,
// close to the re-arm, and then waits for the next shot.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "actuation/models/tanks.h"
#include "actuation/pin_ops.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/pool_task.h"
#include "core/time_base.h"

namespace {

tank_recoil_t s_recoil;
PoolTask s_recoil_task;
// The selected model's pass, chosen by the shot that starts the task.
std::atomic<tank_recoil_pass_fn> s_pass{tank_recoil_pass};
// One shot command at a time from task start to arming: two brokers
// delivering the same command must not start two tasks or two recoils.
std::mutex s_shot_mutex;

// The next deadline: the next slot of the 0.5 ms grid while the pass asks
// for one, else the moment it named. Slots missed by a late wake-up are
// skipped, not run back to back: the step reads the time, not a count of
// passes.
int64_t next_due_us(int64_t due_us, int64_t now_us, int64_t wanted_us) {
    if (wanted_us > due_us + kRecoilPassUs) return wanted_us;
    due_us += kRecoilPassUs;
    if (due_us <= now_us) due_us += ((now_us - due_us) / kRecoilPassUs + 1) * kRecoilPassUs;
    return due_us;
}

void recoil_job(PoolTask& task) {
    // Started inside a shot command: its first pass comes after that shot.
    { std::lock_guard<std::mutex> after_the_shot(s_shot_mutex); }
    int64_t due_us = clock_get().monotonic_us();
    do {
        const int64_t now_us = clock_get().monotonic_us();
        if (now_us < due_us) due_us = now_us;  // woken early by a shot: the grid starts again here
        due_us = next_due_us(due_us, now_us, s_pass.load()(s_recoil, now_us));
    } while (task.wait_until_us(due_us));
}

void shot_back_stop(int pin, int value, tank_recoil_pass_fn pass) {
    if (pin != kFirePin) return;
    if (value == kPinOff) {
        tank_recoil_drive(0);
        return;
    }
    // Message 4 passes negative values on; like every value operation, the
    // turret takes them for nothing rather than for a shot.
    if (value != kPinOn) return;
    std::lock_guard<std::mutex> lock(s_shot_mutex);
    bool started;
    {
        std::lock_guard<std::mutex> state(s_recoil.mutex);
        started = s_recoil.shot_index != kShotTaskNotStarted;
    }
    if (!started) {
        s_pass.store(pass);
        const PoolTask::Start start = s_recoil_task.start(recoil_job, "tank_recoil");
        if (start == PoolTask::Start::kFailed) my_zlog_error("tank recoil task could not be started");
        if (start != PoolTask::Start::kStarted) return;
        my_zlog_info("线程池打开");
        tank_recoil_open(s_recoil);
    }
    if (tank_recoil_fire(s_recoil)) s_recoil_task.wake();
}

}  // namespace

tank_recoil_t& tank_recoil_state() { return s_recoil; }

void tank_recoil_open(tank_recoil_t& recoil) {
    std::lock_guard<std::mutex> lock(recoil.mutex);
    recoil.shot_index = kShotReady;
}

bool tank_recoil_fire(tank_recoil_t& recoil) {
    std::lock_guard<std::mutex> lock(recoil.mutex);
    if (recoil.shot_index != kShotReady || recoil.cool) return false;
    recoil.cool = true;
    recoil.shot_index = kShotRecoiling;
    time_base_delay_back_set(0);
    return true;
}

void tank_recoil_burst_ended(tank_recoil_t& recoil) {
    std::lock_guard<std::mutex> lock(recoil.mutex);
    recoil.cool = false;
}

std::optional<int> tank_recoil_step_locked(tank_recoil_t& recoil, int t) {
    if (t <= kRecoilBackTicks) return kRecoilBackVal;
    if (t <= kRecoilHaltTicks) return 0;
    if (t > kRecoilRearmTicks) {
        recoil.shot_index = kShotReady;
        recoil.back = false;
    }
    return std::nullopt;
}

int64_t tank_recoil_next_pass_us(int t, int64_t now_us) {
    if (t <= kRecoilHaltTicks) return now_us + kRecoilPassUs;
    // The count is whole ticks, so it reaches the re-arm no sooner than this.
    if (t <= kRecoilRearmTicks) {
        return now_us + std::max<int64_t>(kRecoilPassUs, (kRecoilRearmTicks - t) * kTimeBaseTickUs);
    }
    return kNoPassDue;
}

void tank_recoil_wake() { s_recoil_task.wake(); }

void tank_recoil_drive(int val) {
    const drive_command_t command{0, 2, val};  // grade 0, backward
    device_walk_control(g_device_type.load(), &command);
}

int64_t tank_recoil_pass(tank_recoil_t& recoil, int64_t now_us) {
    const int t = time_base_delay_back_count();
    std::optional<int> val;
    {
        std::lock_guard<std::mutex> lock(recoil.mutex);
        val = tank_recoil_step_locked(recoil, t);
    }
    if (val) tank_recoil_drive(*val);
    return tank_recoil_next_pass_us(t, now_us);
}

void tank_shot_back_stop(int pin, int value) { shot_back_stop(pin, value, tank_recoil_pass); }
void tank0204_shot_back_stop(int pin, int value) { shot_back_stop(pin, value, tank0204_recoil_pass); }

void device_poilthread_close() {
    s_recoil_task.close();
    tank_angle_limit_close();
    // A shot after the close starts the task again, and recoils.
    std::lock_guard<std::mutex> lock(s_recoil.mutex);
    s_recoil.shot_index = kShotTaskNotStarted;
    s_recoil.cool = false;
    s_recoil.back = false;
}

void tank_recoil_forget() {
    device_poilthread_close();
    std::lock_guard<std::mutex> lock(s_recoil.mutex);
    s_recoil.hit_latch = false;
    s_recoil.back_shot = false;
    s_recoil.cool_from_us.reset();
    s_recoil.gun_from_us.reset();
    s_recoil.hit_interrupts = false;
    s_recoil.hit_edges_seen = 0;
    s_recoil.last_level = 1;
    s_recoil.hit_phase = kHitWatching;
    s_recoil.hit_due_us = 0;
}
