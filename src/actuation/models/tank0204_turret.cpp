// Model 204's turret and hit sensor. Its turn outputs are wired the other way
// round (pin 5 commands drive pin 7 and back, the angle limit too); the gun
// fires only once it has cooled for 5 s, runs its motor for 1.5 s after a
// shot, and blocks the gun-motor commands from a shot until the tank is hit.
// A hit is a falling edge on input 12 that is still low 10 ms later; 90 ms
// after it the tank recoils.
//
// The original counters of 0.5 ms passes are kept as monotonic times, so
// "5 s" and "1.5 s" stay what they say however late the task wakes up.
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
            break;
        case kGunPin:
            if (recoil.back_shot) break;
            recoil.gun_from_us = now_us;
            actuation_soft_pwm_write(kFirePin, kGunDuty);
            actuation_soft_pwm_write(kGunPin, kGunDuty);
            break;
        default: actuation_soft_pwm_write(pin, kGunDuty); break;
    }
}

// The hit input, read once per pass. Only an edge counts: an input stuck
// low (a loose sensor) gives one hit, not one every 100 ms that would keep
// the tank reversing.
void watch_hits_locked(tank_recoil_t& recoil, int level, int64_t now_us) {
    switch (recoil.hit_phase) {
        case kHitWatching:
            if (recoil.last_level != 0 && level == 0) {
                recoil.hit_phase = kHitConfirming;
                recoil.hit_due_us = now_us + kHitConfirmUs;
            }
            recoil.last_level = level;
            break;
        case kHitConfirming:
            if (now_us < recoil.hit_due_us) break;
            recoil.last_level = level;
            recoil.hit_phase = level == 0 ? kHitHolding : kHitWatching;
            recoil.hit_due_us = now_us + kHitToRecoilUs;
            break;
        case kHitHolding:
            if (now_us < recoil.hit_due_us) break;
            recoil.back = true;
            recoil.hit_latch = true;
            time_base_delay_back_set(0);
            actuation_soft_pwm_write(kFirePin, 0);
            recoil.back_shot = false;
            recoil.last_level = level;
            recoil.hit_phase = kHitWatching;
            break;
        default: break;
    }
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
    const int level = board().digitalRead(kHitInputPin);
    std::optional<int> val;
    {
        std::lock_guard<std::mutex> lock(recoil.mutex);
        // Cooling and the gun motor count from the task's first pass.
        if (!recoil.cool_from_us) {
            recoil.cool_from_us = now_us;
            recoil.gun_from_us = now_us;
        }
        watch_hits_locked(recoil, level, now_us);
        if (recoil.back && recoil.hit_latch) val = tank_recoil_step_locked(recoil, time_base_delay_back_count());
        // Once per run of the motor: nothing but a command that restarts
        // this timer switches pin 27 on again.
        if (recoil.gun_from_us && now_us - *recoil.gun_from_us > kShot0204FireMs * 1000) {
            recoil.gun_from_us.reset();
            actuation_soft_pwm_write(kFirePin, 0);
        }
    }
    if (val) tank_recoil_drive(*val);
    // The hit input is polled on every pass.
    return now_us + kRecoilPassUs;
}

void tank0204_shot_init() {
    tank_recoil_t& recoil = tank_recoil_state();
    std::lock_guard<std::mutex> lock(recoil.mutex);
    recoil.back_shot = false;
}
