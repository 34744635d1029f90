// Model 204's turret and hit sensor. Its turn outputs are wired the other way
// round (pin 5 commands drive pin 7 and back, the angle limit too); the gun
// fires only once it has cooled for 5 s, runs its motor for 1.5 s after a
// shot, and blocks the gun-motor commands from a shot until the tank is hit.
// A hit is a falling edge on input 12 that is still low 10 ms later; 90 ms
// after it the tank recoils.
//
// The original counters of 0.5 ms passes are kept as monotonic times, so
// "5 s" and "1.5 s" stay what they say however late the task wakes up, and
// the task sleeps until the next of those moments (or a hit) instead of
// waking every 0.5 ms.
#include <algorithm>
#include <atomic>

#include "actuation/models/tanks.h"
#include "actuation/pin_ops.h"
#include "core/clock.h"
#include "core/time_base.h"
#include "platform/board_io.h"

namespace {

constexpr int kTurretDuty = 35;
constexpr int kGunDuty = 60;
constexpr int kFireDuty = 100;
constexpr int64_t kHitConfirmUs = 10000;
constexpr int64_t kHitToRecoilUs = 90000;

bool cooled_locked(const tank_recoil_t& recoil, int64_t now_us) {
    return recoil.cool_from_us && now_us - *recoil.cool_from_us > kShotCoolingMs * 1000;
}

void turret_off_locked(const tank_recoil_t& recoil, int pin) {
    switch (pin) {
        case kTurretPinA: actuation_soft_pwm_write(kTurretPinB, 0); break;
        case kTurretPinB: actuation_soft_pwm_write(kTurretPinA, 0); break;
        case kGunPin:
            actuation_soft_pwm_write(kGunPin, 0);
            if (!recoil.back_shot) actuation_soft_pwm_write(kFirePin, 0);
            break;
        case kFirePin: break;  // the gun motor stops by its own timer
        default: actuation_soft_pwm_write(pin, 0); break;
    }
}

void turret_on_locked(tank_recoil_t& recoil, int pin, int64_t now_us) {
    switch (pin) {
        case kTurretPinA: actuation_soft_pwm_write(kTurretPinB, kTurretDuty); break;
        case kTurretPinB: actuation_soft_pwm_write(kTurretPinA, kTurretDuty); break;
        case kFirePin:
            if (!cooled_locked(recoil, now_us)) break;
            actuation_soft_pwm_write(kGunPin, 0);
            actuation_soft_pwm_write(kFirePin, kFireDuty);
            recoil.cool_from_us = now_us;
            recoil.gun_from_us = now_us;
            recoil.back_shot = true;
            tank_recoil_wake();  // the motor's timer starts
            break;
        case kGunPin:
            if (recoil.back_shot) break;
            recoil.gun_from_us = now_us;
            tank_recoil_wake();
            actuation_soft_pwm_write(kFirePin, kGunDuty);
            actuation_soft_pwm_write(kGunPin, kGunDuty);
            break;
        default: actuation_soft_pwm_write(pin, kGunDuty); break;
    }
}

// Falling edges of the hit input reported by the board's interrupt, for the
// next pass to take. The interrupt carries no context, so these are the
// process's; the pass keeps its own count of those it has seen.
std::atomic<uint64_t> s_hit_edges{0};
std::atomic<int64_t> s_hit_edge_us{0};

// On the board's interrupt thread: note the edge and wake the task.
void on_hit_edge() {
    s_hit_edge_us.store(clock_get().monotonic_us());
    s_hit_edges.fetch_add(1);
    tank_recoil_wake();
}

// The task's first pass: cooling and the gun motor count from now, and the
// hit input is watched by interrupt where the board can. An input already
// low counts as a hit then, as it does when the input is polled.
void start_locked(tank_recoil_t& recoil, int64_t now_us) {
    recoil.cool_from_us = now_us;
    recoil.gun_from_us = now_us;
    recoil.hit_edges_seen = s_hit_edges.load();
    recoil.hit_interrupts = board().wiringPiISR(kHitInputPin, PIN_EDGE_FALLING, on_hit_edge) == 0;
    if (recoil.hit_interrupts && board().digitalRead(kHitInputPin) == 0) {
        recoil.hit_phase = kHitConfirming;
        recoil.hit_due_us = now_us + kHitConfirmUs;
    }
}

// When a falling edge came since the last look, or nothing.
std::optional<int64_t> new_edge_locked(tank_recoil_t& recoil, int64_t now_us) {
    if (recoil.hit_interrupts) {
        const uint64_t edges = s_hit_edges.load();
        if (edges == recoil.hit_edges_seen) return std::nullopt;
        recoil.hit_edges_seen = edges;
        return s_hit_edge_us.load();
    }
    const int level = board().digitalRead(kHitInputPin);
    const bool falling = recoil.last_level != 0 && level == 0;
    recoil.last_level = level;
    return falling ? std::optional<int64_t>(now_us) : std::nullopt;
}

// Edges while a hit is being confirmed or acted on belong to that hit.
void forget_edges_locked(tank_recoil_t& recoil, int level) {
    recoil.hit_edges_seen = s_hit_edges.load();
    recoil.last_level = level;
}

// Only an edge counts: an input stuck low (a loose sensor) gives one hit,
// not one every 100 ms that would keep the tank reversing.
void watch_hits_locked(tank_recoil_t& recoil, int64_t now_us) {
    switch (recoil.hit_phase) {
        case kHitWatching:
            if (const std::optional<int64_t> edge_us = new_edge_locked(recoil, now_us)) {
                recoil.hit_phase = kHitConfirming;
                recoil.hit_due_us = *edge_us + kHitConfirmUs;
            }
            break;
        case kHitConfirming: {
            if (now_us < recoil.hit_due_us) break;
            const int level = board().digitalRead(kHitInputPin);
            forget_edges_locked(recoil, level);
            recoil.hit_phase = level == 0 ? kHitHolding : kHitWatching;
            recoil.hit_due_us = now_us + kHitToRecoilUs;
            break;
        }
        case kHitHolding:
            if (now_us < recoil.hit_due_us) break;
            recoil.back = true;
            recoil.hit_latch = true;
            time_base_delay_back_set(0);
            actuation_soft_pwm_write(kFirePin, 0);
            recoil.back_shot = false;
            forget_edges_locked(recoil, recoil.hit_interrupts ? 0 : board().digitalRead(kHitInputPin));
            recoil.hit_phase = kHitWatching;
            break;
        default: break;
    }
}

// Once per run of the motor: nothing but a command that restarts its timer
// switches pin 27 on again.
void cut_gun_motor_locked(tank_recoil_t& recoil, int64_t now_us) {
    if (recoil.gun_from_us && now_us - *recoil.gun_from_us > kShot0204FireMs * 1000) {
        recoil.gun_from_us.reset();
        actuation_soft_pwm_write(kFirePin, 0);
    }
}

// The earliest moment the pass has something to do again.
int64_t next_pass_locked(const tank_recoil_t& recoil, int t, int64_t now_us) {
    int64_t next_us = recoil.hit_interrupts ? kNoPassDue : now_us + kRecoilPassUs;
    if (recoil.hit_phase != kHitWatching) next_us = std::min(next_us, recoil.hit_due_us);
    if (recoil.back && recoil.hit_latch) next_us = std::min(next_us, tank_recoil_next_pass_us(t, now_us));
    if (recoil.gun_from_us) next_us = std::min(next_us, *recoil.gun_from_us + kShot0204FireMs * 1000 + 1);
    return next_us;
}

}  // namespace

void tank0204_turret_value(tank_recoil_t& recoil, int pin, int value, int64_t now_us) {
    if ((value != kPinOn && value != kPinOff) || !actuation_is_pwm_pin(pin)) return;
    std::lock_guard<std::mutex> lock(recoil.mutex);
    if (value == kPinOff) {
        turret_off_locked(recoil, pin);
        return;
    }
    turret_on_locked(recoil, pin, now_us);
    tank_hold_angle_limit(kTurretPinB, kTurretPinA);
}

void tank0204_pwm_value(int pin, int value) {
    tank0204_turret_value(tank_recoil_state(), pin, value, clock_get().monotonic_us());
}

int64_t tank0204_recoil_pass(tank_recoil_t& recoil, int64_t now_us) {
    std::optional<int> val;
    int64_t next_us;
    {
        std::lock_guard<std::mutex> lock(recoil.mutex);
        if (!recoil.cool_from_us) start_locked(recoil, now_us);
        watch_hits_locked(recoil, now_us);
        const int t = time_base_delay_back_count();
        if (recoil.back && recoil.hit_latch) val = tank_recoil_step_locked(recoil, t);
        cut_gun_motor_locked(recoil, now_us);
        next_us = next_pass_locked(recoil, t, now_us);
    }
    if (val) tank_recoil_drive(*val);
    return next_us;
}

void tank0204_shot_init() {
    tank_recoil_t& recoil = tank_recoil_state();
    std::lock_guard<std::mutex> lock(recoil.mutex);
    recoil.back_shot = false;
}
