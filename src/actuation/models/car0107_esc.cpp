// Model 107's ESC state machine. The ESC reverses only after it has seen a
// brake pulse followed by neutral, and it ignores pulses too close to
// neutral; the machine makes every change of direction go through that
// sequence, with each phase held for a number of ticks and a time on the
// monotonic clock. Every function here works on a state its caller guards.
#include <algorithm>

#include "actuation/hardware_pwm.h"
#include "actuation/models/car0107.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "platform/board_io.h"

namespace {

// Pulses are clamped to 1000..2000 us before division, so the pin only ever gets counts 50..100;
// neutral 1500 us is count 75.
constexpr int kMinPulseUs = 1000;
constexpr int kMaxPulseUs = 2000;
constexpr int kUsPerCount = 20;

// With the spans below, full throttle is 140 us from the start pulse for either source: phone val
// 200 gives v = 147, other sources' val 150 gives v = 97, both giving offset 140, so 1700 us
// forward and 1300 us reverse.
constexpr int kPhoneMaxVal = 200;  // drive messages reach 200
constexpr int kOtherMaxVal = 150;  // the wheel's speed step stops at 150
constexpr int kThrottleSpanUs = 140;  // from the start pulse to full throttle
constexpr int kPhoneSpanVals = 147;   // 53..200
constexpr int kOtherSpanVals = 97;    // 53..150

// Forward ramps 4 us per tick and reverse 2 us, so reverse takes one count every ten ticks.
constexpr int kForwardStepUs = 4;  // per tick: one count every five ticks
constexpr int kReverseStepUs = 2;

// A brake ends only when both its ticks and its time have run out.
constexpr int kBrakeTicks = 2;
constexpr int64_t kBrakeToNeutralMs = 100;
constexpr int64_t kBrakeBeforeReverseMs = 50;
constexpr int64_t kNeutralHoldMs = 40;

// Resets only the queue and the brake and unlock timing; state, direction, driving, output, target
// and last_direction are left for the caller to set.
void clear_sequence(esc_record_t& e) {
    e.queued_direction = kEscNoDirection;
    e.queued_value = 0;
    e.brake_phase = kEscPhaseNeutral;
    e.phase_deadline_ms = 0;
    e.brake_ticks = 0;
    e.unlock_deadline_ms = 0;
    e.brake_start_ms = 0;
}

// Output toward target by the direction's step, never past it.
void ramp_step(esc_record_t& e) {
    const int step = e.direction == kEscDirReverse ? kReverseStepUs : kForwardStepUs;
    // Clamping the target into output ± step moves the output at most one step toward it: output
    // 1500, target 1604, forward step 4 gives 1504; a target within the step is reached exactly.
    // Any direction other than reverse uses the forward step.
    e.output_us = std::clamp(e.target_us, e.output_us - step, e.output_us + step);
}

// Counts the held brake ticks down; true once none is left.
bool brake_ticks_done(esc_record_t& e) {
    // With 2 ticks the first call leaves 1 and returns false, and the second returns true; a count
    // already at 0 returns true at once.
    if (e.brake_ticks > 0) --e.brake_ticks;
    return e.brake_ticks == 0;
}

// output_us follows every direct write, so ramps and the dead-zone tests see what the pin has.
void write_brake(esc_record_t& e) {
    car0107_esc_write_us(kEscBrakeUs);
    e.output_us = kEscBrakeUs;
}

void write_neutral(esc_record_t& e) {
    car0107_esc_write_us(kEscNeutralUs);
    e.output_us = kEscNeutralUs;
}

// The brake pulse is written on every tick until both the tick count and the 100 ms deadline are
// done.
void tick_brake_then_neutral(car0107_state_t& m, int64_t now_ms) {
    esc_record_t& e = m.esc;
    write_brake(e);
    if (!brake_ticks_done(e) || now_ms < e.phase_deadline_ms) return;
    e.state = kEscNeutralUnlock;
    e.output_us = e.target_us = kEscNeutralUs;
    e.direction = kEscNoDirection;
    clear_sequence(e);
    // Must come after clear_sequence, which zeroes unlock_deadline_ms; any queued direction is
    // dropped here too.
    e.unlock_deadline_ms = now_ms + kNeutralHoldMs;
    car0107_esc_write_us(kEscNeutralUs);
    my_zlog_info("car0107 ESC BRAKE_THEN_NEUTRAL -> NEUTRAL_UNLOCK (%dms, keep 1500us)",
                 static_cast<int>(kNeutralHoldMs));
}

void tick_brake_then_reverse(car0107_state_t& m, int64_t now_ms) {
    esc_record_t& e = m.esc;
    // Two phases: braking until its ticks and start_ms + 50 ms are done, then neutral for 40 ms;
    // any phase value other than braking counts as the neutral phase.
    if (e.brake_phase == kEscPhaseBraking) {
        write_brake(e);
        if (!brake_ticks_done(e) || now_ms < e.phase_deadline_ms) return;
        e.brake_phase = kEscPhaseNeutral;
        e.output_us = e.target_us = kEscNeutralUs;
        e.phase_deadline_ms = now_ms + kNeutralHoldMs;
        car0107_esc_write_us(kEscNeutralUs);
        my_zlog_info("car0107 ESC BRAKE_THEN_REVERSE -> NEUTRAL_UNLOCK (%dms)", static_cast<int>(kNeutralHoldMs));
        return;
    }
    write_neutral(e);
    if (now_ms < e.phase_deadline_ms) return;
    // Read before clear_sequence zeroes queued_value.
    const int val = e.queued_value;
    e.direction = e.last_direction = kEscDirReverse;
    clear_sequence(e);
    // A value that does not drive still leaves at the reverse start pulse, 1440 us, instead of
    // throttle_to_us's neutral.
    e.target_us = val <= kEscDriveThreshold ? kEscReverseStartUs
                                            : car0107_throttle_to_us(kEscDirReverse, val, m.control.control_source);
    e.state = kEscRamp;
    e.driving = 1;
    // The ramp starts at the count the pin gets, not between counts.
    const int counts = car0107_pulse_counts(e.target_us);
    board().pwmWrite(kThrottlePin, counts);
    // The output is set to the written count times 20: target 1300 us gives count 65 and output
    // 1300.
    e.output_us = counts * kUsPerCount;
    my_zlog_info("car0107 ESC BRAKE_THEN_REVERSE -> RAMP_REVERSE (target %dus, start %dus past deadzone)", e.target_us,
                 e.output_us);
}

void tick_neutral_unlock(car0107_state_t& m, int64_t now_ms) {
    esc_record_t& e = m.esc;
    // Neutral is written every tick until the unlock deadline; then the queue is read before
    // reset_neutral clears it.
    write_neutral(e);
    if (now_ms < e.unlock_deadline_ms) return;
    const int direction = e.queued_direction;
    const int val = e.queued_value;
    car0107_esc_reset_neutral(m);
    my_zlog_info("car0107 ESC NEUTRAL_UNLOCK -> NEUTRAL (keep 1500us continuously)");
    // A queued drive, set by car0107_esc_request while unlocking (the latest request wins), is
    // replayed: the phone drives at once, other sources ramp.
    if (direction == kEscNoDirection || val <= kEscDriveThreshold) return;
    if (m.control.control_source == kCar0107SourcePhone) {
        car0107_esc_phone_direct_pwm(m, direction, val);
    } else {
        car0107_esc_start_ramp(m, direction, val);
    }
}

}  // namespace

int car0107_pulse_counts(int pulse_us) { return std::clamp(pulse_us, kMinPulseUs, kMaxPulseUs) / kUsPerCount; }

int car0107_throttle_to_us(int direction, int val, int control_source) {
    // Values up to 52 return early, so the subtraction below never runs on very negative input.
    // Example: phone val 100 gives v = 47, 47 * 140 / 147 = 44, so 1604 us forward or 1396 us
    // reverse.
    if (val <= kEscDriveThreshold) return kEscNeutralUs;
    const bool phone = control_source == kCar0107SourcePhone;
    const int v = std::min(val, phone ? kPhoneMaxVal : kOtherMaxVal) - (kEscDriveThreshold + 1);
    const int offset_us = v * kThrottleSpanUs / (phone ? kPhoneSpanVals : kOtherSpanVals);
    if (direction == kEscDirForward) return kEscForwardStartUs + offset_us;
    if (direction == kEscDirReverse) return kEscReverseStartUs - offset_us;
    return kEscNeutralUs;
}

// Integer division truncates to whole milliseconds.
int64_t car0107_now_ms() { return clock_get().monotonic_us() / 1000; }

void car0107_esc_write_us(int pulse_us) { board().pwmWrite(kThrottlePin, car0107_pulse_counts(pulse_us)); }

void car0107_esc_tick(car0107_state_t& m) {
    esc_record_t& e = m.esc;
    const int64_t now_ms = car0107_now_ms();
    // Brake states write their own pulses and return before the final write; NEUTRAL_UNLOCK
    // breaks, so the state it hands over to is written at the end of this tick.
    switch (e.state) {
        case kEscNeutral:
            e.output_us = e.target_us = kEscNeutralUs;
            car0107_esc_write_us(kEscNeutralUs);
            break;
        case kEscForward:
        case kEscReverse:
            ramp_step(e);
            car0107_esc_write_us(e.output_us);
            break;
        case kEscRamp:
            ramp_step(e);
            // A ramp becomes FORWARD once the output reaches its target; every other direction
            // becomes REVERSE.
            if (e.output_us == e.target_us) e.state = e.direction == kEscDirForward ? kEscForward : kEscReverse;
            car0107_esc_write_us(e.output_us);
            break;
        case kEscBrakeThenNeutral: tick_brake_then_neutral(m, now_ms); return;
        case kEscBrakeThenReverse: tick_brake_then_reverse(m, now_ms); return;
        case kEscNeutralUnlock: tick_neutral_unlock(m, now_ms); break;
        // An unknown state writes nothing.
        default: return;
    }
    // Once more at the end: in NEUTRAL anything inside the dead zone is
    // neutral exactly, so the ESC never sees a creeping pulse.
    if (e.state == kEscNeutral && e.output_us >= kEscDeadZoneLowUs && e.output_us <= kEscDeadZoneHighUs) {
        e.output_us = kEscNeutralUs;
    }
    car0107_esc_write_us(e.output_us);
}

void car0107_esc_request(car0107_state_t& m, int direction, int val) {
    esc_record_t& e = m.esc;
    // Stop: a brake already running is left to finish; a car moving forward brakes, anything else
    // only has its record reset, with neutral written on the next tick.
    if (val <= kEscDriveThreshold || direction == kEscNoDirection) {
        if (e.state == kEscBrakeThenNeutral || e.state == kEscBrakeThenReverse) return;
        if (car0107_esc_moving_forward(m)) {
            car0107_esc_begin_forward_brake(m);
        } else {
            car0107_esc_reset_neutral(m);
        }
        return;
    }
    switch (e.state) {
        case kEscNeutral: car0107_esc_start_ramp(m, direction, val); return;
        case kEscNeutralUnlock:
            // While unlocking, the request is only remembered for tick_neutral_unlock.
            e.queued_direction = direction;
            e.queued_value = val;
            return;
        case kEscBrakeThenNeutral:
        case kEscBrakeThenReverse:
            if (direction == kEscDirForward) {
                // Forward leaves the brake by ramping up from the brake pulse.
                e.direction = e.last_direction = kEscDirForward;
                clear_sequence(e);
                e.target_us = car0107_throttle_to_us(kEscDirForward, val, m.control.control_source);
                e.state = kEscRamp;
                e.driving = 1;
            } else if (direction == kEscDirReverse) {
                // Reverse during a brake restarts from 1500 us and creeps down 2 us per tick,
                // without the brake's remaining phases.
                car0107_esc_start_ramp(m, kEscDirReverse, val);
            }
            return;
        case kEscRamp:
            // A RAMP record not marked driving ignores drive requests.
            if (e.driving == 0) return;
            [[fallthrough]];
        case kEscForward:
        case kEscReverse: {
            const bool turns = (e.direction == kEscDirForward && direction == kEscDirReverse) ||
                               (e.direction == kEscDirReverse && direction == kEscDirForward);
            if (turns) {
                car0107_esc_start_ramp(m, direction, val);
            } else if (e.state == kEscRamp) {
                e.target_us = car0107_throttle_to_us(e.direction, val, m.control.control_source);
            } else {
                e.queued_direction = kEscNoDirection;
                e.queued_value = 0;
                e.direction = direction;
                e.target_us = car0107_throttle_to_us(direction, val, m.control.control_source);
                e.state = direction == kEscDirForward ? kEscForward : kEscReverse;
            }
            return;
        }
        default: return;
    }
}

void car0107_esc_start_ramp(car0107_state_t& m, int direction, int val) {
    esc_record_t& e = m.esc;
    // Taken before state becomes RAMP below; clear_sequence itself leaves the state alone.
    const bool from_neutral = e.state == kEscNeutral;
    clear_sequence(e);
    e.direction = e.last_direction = direction;
    e.target_us = car0107_throttle_to_us(direction, val, m.control.control_source);
    e.state = kEscRamp;
    e.driving = 1;
    // Nothing is written here: the next tick's ramp_step and write act on these fields.
    if (from_neutral || direction == kEscDirReverse) e.output_us = kEscNeutralUs;
    // From rest the ESC starts at once; reverse from anywhere else creeps out
    // of neutral, forward carries on from where the output is.
    if (from_neutral && (direction == kEscDirForward || direction == kEscDirReverse)) e.output_us = e.target_us;
}

void car0107_esc_phone_direct_pwm(car0107_state_t& m, int direction, int val) {
    esc_record_t& e = m.esc;
    // Kept only for the log lines below, since both are overwritten.
    const int previous_state = e.state;
    const int previous_last_direction = e.last_direction;
    if (previous_state == kEscBrakeThenNeutral || previous_state == kEscBrakeThenReverse) {
        my_zlog_info("car0107 ESC cancel old brake/neutral timer");
    }
    e.direction = e.last_direction = direction;
    clear_sequence(e);
    // Direction other than forward becomes REVERSE. Example: forward val 100 gives 1604 us, count
    // 80, output 1600; the next tick's ramp_step reaches 1604, still count 80.
    e.target_us = e.output_us = car0107_throttle_to_us(direction, val, m.control.control_source);
    const int counts = car0107_pulse_counts(e.target_us);
    board().pwmWrite(kThrottlePin, counts);
    e.output_us = counts * kUsPerCount;
    e.state = direction == kEscDirForward ? kEscForward : kEscReverse;
    e.driving = 1;
    if (previous_state == kEscNeutral) {
        if (direction == kEscDirForward) {
            my_zlog_info("car0107 ESC NEUTRAL -> FORWARD DIRECT PWM (%dus)", e.target_us);
        } else {
            my_zlog_info("car0107 ESC NEUTRAL -> REVERSE_DIRECT_PWM (%dus)", e.target_us);
        }
    } else if (direction == kEscDirForward && previous_last_direction == kEscDirReverse) {
        my_zlog_info("car0107 ESC REVERSE -> FORWARD DIRECT PWM (%dus)", e.target_us);
    }
}

void car0107_esc_begin_forward_brake(car0107_state_t& m) {
    esc_record_t& e = m.esc;
    // A second stop neither restarts the 2 ticks nor moves the 100 ms deadline.
    if (e.state == kEscBrakeThenNeutral) {
        write_brake(e);  // the running brake keeps its ticks and deadline
        return;
    }
    const int64_t now_ms = car0107_now_ms();
    e.state = kEscBrakeThenNeutral;
    e.driving = 0;
    e.output_us = e.target_us = kEscBrakeUs;
    clear_sequence(e);
    // Set after clear_sequence, which would reset the phase and timing.
    e.brake_phase = kEscPhaseBraking;
    e.phase_deadline_ms = now_ms + kBrakeToNeutralMs;
    e.brake_ticks = kBrakeTicks;
    e.brake_start_ms = now_ms;
    car0107_esc_write_us(kEscBrakeUs);
}

void car0107_esc_begin_brake_then_reverse(car0107_state_t& m, int64_t start_ms, int ticks, int val) {
    esc_record_t& e = m.esc;
    e.state = kEscBrakeThenReverse;
    e.driving = 0;
    e.target_us = kEscBrakeUs;
    clear_sequence(e);
    e.queued_direction = kEscDirReverse;
    e.queued_value = val;
    e.brake_phase = kEscPhaseBraking;
    // Timed from the caller's start_ms, not from now: a brake begun 30 ms earlier holds for 20 ms
    // more, ticks permitting.
    e.phase_deadline_ms = start_ms + kBrakeBeforeReverseMs;
    e.brake_ticks = ticks;
    write_brake(e);
}

// Record only; car0107_esc_neutral_now is the variant that also writes the pulse.
void car0107_esc_reset_neutral(car0107_state_t& m) {
    esc_record_t& e = m.esc;
    e.state = kEscNeutral;
    e.driving = 0;
    e.output_us = e.target_us = kEscNeutralUs;
    e.direction = kEscNoDirection;
    clear_sequence(e);
}

void car0107_esc_neutral_now(car0107_state_t& m) {
    car0107_esc_reset_neutral(m);
    car0107_esc_write_us(kEscNeutralUs);
}

bool car0107_esc_active(const car0107_state_t& m) {
    const esc_record_t& e = m.esc;
    switch (e.state) {
        case kEscBrakeThenNeutral:
        case kEscBrakeThenReverse:
        case kEscNeutralUnlock: return true;
        case kEscNeutral: return false;
        // Driving states count as active only outside 1450..1550 us: a ramp at 1504 us is not.
        default: return e.output_us < kEscDeadZoneLowUs || e.output_us > kEscDeadZoneHighUs;
    }
}

bool car0107_esc_moving_forward(const car0107_state_t& m) {
    const esc_record_t& e = m.esc;
    // Both brake states count as forward, so a stop arriving during either brake is handled as a
    // forward stop.
    if (e.state == kEscForward || e.state == kEscBrakeThenNeutral || e.state == kEscBrakeThenReverse) return true;
    if (e.state == kEscRamp && e.direction == kEscDirForward && (e.driving == 1 || e.brake_phase == kEscPhaseBraking)) {
        return true;
    }
    // Any other record counts as forward only while its output is above 1550 us.
    return e.output_us > kEscDeadZoneHighUs;
}
