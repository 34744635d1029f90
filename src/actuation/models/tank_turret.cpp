// The turret outputs of tanks 202, 203, 206 and 207 (software PWM on pins 5,
// 7, 24, 26 and 27, switched by pin commands) and the fire gate they share:
// a held fire button fires for the fire time, then stays off until the
// cooling time has passed. Model 204 has its own turret (tank0204_turret.cpp).
#include <mutex>
#include <optional>

#include "actuation/models/tanks.h"
#include "actuation/pin_ops.h"
#include "core/clock.h"

namespace {

enum : int { kGateReady = 0, kGateFiring = 1, kGateCooling = 2 };

// The burst-and-cool-down gate of one model. Times are monotonic ms: a
// wall-clock step must neither block firing for hours nor end a burst early.
struct shot_gate_t {
    const int64_t cooling_ms;
    const int64_t fire_ms;
    std::mutex mutex;  // guards the fields below and orders the turret's writes
    int state = kGateReady;
    std::optional<int64_t> cooling_from_ms;  // none: never cooled, the first shot fires at once
    int64_t fire_from_ms = 0;
};

shot_gate_t s_gate0202{kShotCoolingMs, kShotFireMs, {}, kGateReady, std::nullopt, 0};
shot_gate_t s_gate0203{kShotCoolingMs, kShotFireMs, {}, kGateReady, std::nullopt, 0};
shot_gate_t s_gate0206{kWaterCoolingMs, kWaterFireMs, {}, kGateReady, std::nullopt, 0};
shot_gate_t s_gate0207{kWaterCoolingMs, kWaterFireMs, {}, kGateReady, std::nullopt, 0};

// Duties of the turret outputs, in percent.
constexpr int kTurretDuty0202 = 30;
constexpr int kWaterDuty = 35;
constexpr int kWaterFireDuty0206 = 35;
constexpr int kWaterFireDuty0207 = 100;

int64_t now_ms() { return clock_get().monotonic_us() / 1000; }

// One fire command through the gate (caller holds the gate's lock): fires
// once the cooling time has passed, and ends the burst on the first command
// after the fire time. Writes the duty or 0 to `pin`.
void gate_fire_locked(shot_gate_t& gate, int pin, int duty) {
    const int64_t now = now_ms();
    if (gate.state == kGateFiring) {
        if (now - gate.fire_from_ms > gate.fire_ms) {
            gate.state = kGateCooling;
            gate.cooling_from_ms = now;
            tank_recoil_burst_ended(tank_recoil_state());
            actuation_soft_pwm_write(pin, 0);
        } else {
            actuation_soft_pwm_write(pin, duty);
        }
        return;
    }
    if (!gate.cooling_from_ms || now - *gate.cooling_from_ms >= gate.cooling_ms) {
        gate.state = kGateFiring;
        gate.fire_from_ms = now;
        actuation_soft_pwm_write(pin, duty);
    } else {
        actuation_soft_pwm_write(pin, 0);
    }
}

void gate_ready(shot_gate_t& gate) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.state = kGateReady;
    gate.cooling_from_ms.reset();
    gate.fire_from_ms = 0;
}

bool turret_command(int pin, int value) {
    return (value == kPinOn || value == kPinOff) && actuation_is_pwm_pin(pin);
}

// 202 and 203: pin 27 fires through the gate (the gun motor on 26 off
// meanwhile); pin 26 runs the gun motor with the feed on 27 unless a burst
// is firing.
void turret0202_value(shot_gate_t& gate, int pin, int value) {
    if (!turret_command(pin, value)) return;
    std::lock_guard<std::mutex> lock(gate.mutex);
    const bool firing = gate.state == kGateFiring;
    if (value == kPinOff) {
        actuation_soft_pwm_write(pin, 0);
        if (pin == kGunPin && !firing) actuation_soft_pwm_write(kFirePin, 0);
        return;
    }
    if (pin == kFirePin) {
        actuation_soft_pwm_write(kGunPin, 0);
        gate_fire_locked(gate, kFirePin, kTurretDuty0202);
    } else if (pin == kGunPin) {
        if (!firing) {
            actuation_soft_pwm_write(kGunPin, kTurretDuty0202);
            actuation_soft_pwm_write(kFirePin, kTurretDuty0202);
        }
    } else {
        actuation_soft_pwm_write(pin, kTurretDuty0202);
    }
    tank_hold_angle_limit(kTurretPinA, kTurretPinB);
}

// 206 and 207: pin 27 fires the water gun on 26 through the gate.
void turret_water_value(shot_gate_t& gate, int fire_duty, int pin, int value) {
    if (!turret_command(pin, value)) return;
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (pin != kFirePin) {
        actuation_soft_pwm_write(pin, value == kPinOn ? kWaterDuty : 0);
    } else if (value == kPinOn) {
        gate_fire_locked(gate, kGunPin, fire_duty);
    } else {
        actuation_soft_pwm_write(kGunPin, 0);
        actuation_soft_pwm_write(kFirePin, 0);
    }
}

}  // namespace

void tank0202_pwm_value(int pin, int value) { turret0202_value(s_gate0202, pin, value); }
void tank0203_pwm_value(int pin, int value) { turret0202_value(s_gate0203, pin, value); }
void tank0206_pwm_value(int pin, int value) { turret_water_value(s_gate0206, kWaterFireDuty0206, pin, value); }
void tank0207_pwm_value(int pin, int value) { turret_water_value(s_gate0207, kWaterFireDuty0207, pin, value); }

void tank0202_shot_init() { gate_ready(s_gate0202); }
void tank0203_shot_init() { gate_ready(s_gate0203); }
void tank0206_shot_init() { gate_ready(s_gate0206); }
void tank0207_shot_init() { gate_ready(s_gate0207); }

// The turret must not keep turning into the end of its travel, whatever a
// command switched on.
void tank_hold_angle_limit(int zone1_pin, int zone2_pin) {
    switch (tank_angle_limit_status()) {
        case 1: actuation_soft_pwm_write(zone1_pin, 0); break;
        case 2: actuation_soft_pwm_write(zone2_pin, 0); break;
        default: break;
    }
}

void tank_turret_forget() {
    for (shot_gate_t* gate : {&s_gate0202, &s_gate0203, &s_gate0206, &s_gate0207}) gate_ready(*gate);
}
