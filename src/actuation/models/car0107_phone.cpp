// Model 107's drive messages (message 3). The App sends the forward and the
// reverse stick as separate commands, each repeated while it is held, so the
// handler remembers the last value of each and drives the direction asked for
// last: forward at once (the ESC takes a forward pulse from anywhere), reverse
// only through brake and neutral. Steering commands act on the servo at once.
#include <algorithm>

#include "actuation/hardware_pwm.h"
#include "actuation/models/car0107.h"
#include "actuation/models/cars.h"
#include "core/control_watchdog.h"
#include "core/mylog.h"
#include "platform/board_io.h"

namespace {

constexpr int kMaxVal = 200;
constexpr int kStopBrakeMs = 100;  // what the stop log line announces

void forget_phone_values(car0107_control_t& c) {
    c.phone_mode1_val = 0;
    c.phone_mode2_val = 0;
    c.phone_last_mode = 0;
}

const char* direction_name(int direction) { return direction == kEscDirForward ? "FORWARD" : "REVERSE"; }

// The ESC is still holding neutral after a brake: the drive waits for it.
void queue_for_unlock(esc_record_t& e, int direction, int val) {
    e.queued_direction = direction;
    e.queued_value = val;
    my_zlog_info("car0107 ESC NEUTRAL_UNLOCK queue %s until minimum neutral hold completes", direction_name(direction));
}

void forward_go(car0107_state_t& m, int val) {
    if (m.esc.state == kEscNeutralUnlock) {
        queue_for_unlock(m.esc, kEscDirForward, val);
        return;
    }
    car0107_esc_phone_direct_pwm(m, kEscDirForward, val);
}

void reverse_go(car0107_state_t& m, int val) {
    esc_record_t& e = m.esc;
    const int64_t now_ms = car0107_now_ms();
    if (e.state == kEscNeutralUnlock) {
        queue_for_unlock(e, kEscDirReverse, val);
    } else if (e.state == kEscBrakeThenReverse) {
        e.queued_value = val;  // the running sequence reverses at the new value
    } else if (e.state == kEscForward || (e.state == kEscRamp && e.direction == kEscDirForward)) {
        my_zlog_info("car0107 ESC FORWARD -> BRAKE_THEN_REVERSE");
        my_zlog_info("car0107 ESC cancel old brake/neutral timer");
        car0107_esc_begin_brake_then_reverse(m, now_ms, 2, val);
    } else if (e.state == kEscBrakeThenNeutral) {
        my_zlog_info("car0107 ESC BRAKE_THEN_NEUTRAL -> BRAKE_THEN_REVERSE (reuse brake)");
        my_zlog_info("car0107 ESC cancel old brake/neutral timer");
        // The brake already running counts toward the one reverse needs.
        const bool known = e.brake_start_ms != 0;
        const int64_t start_ms = known ? e.brake_start_ms : now_ms;
        const int remaining = known ? e.brake_ticks : 2;
        car0107_esc_begin_brake_then_reverse(m, start_ms, remaining, val);
        my_zlog_info("car0107 ESC reuse current brake: elapsed=%lldms ticks=%d remaining_ticks=%d",
                     static_cast<long long>(now_ms - start_ms), 2 - remaining, remaining);
    } else {
        car0107_esc_phone_direct_pwm(m, kEscDirReverse, val);
    }
}

// Neither direction is asked for with a value that drives.
void release(car0107_state_t& m) {
    esc_record_t& e = m.esc;
    switch (e.state) {
        case kEscBrakeThenNeutral:
        case kEscNeutralUnlock:
        case kEscNeutral: return;
        case kEscBrakeThenReverse:
            my_zlog_info("car0107 ESC cancel old brake/neutral timer (reverse released)");
            car0107_esc_neutral_now(m);
            return;
        default: break;
    }
    if (e.state == kEscForward || (e.state == kEscRamp && e.direction == kEscDirForward && e.driving == 1) ||
        e.output_us > kEscDeadZoneHighUs) {
        my_zlog_info("car0107 ESC FORWARD_LOW_VAL_DO_NOT_DRIVE_FORWARD: BRAKE %dus NOW", kEscBrakeUs);
        car0107_esc_begin_forward_brake(m);
        return;
    }
    if (e.state == kEscReverse) my_zlog_info("car0107 ESC REVERSE -> NEUTRAL_DIRECT");
    car0107_esc_neutral_now(m);
}

// The direction asked for last wins; a value of 52 or less asks for nothing.
void decide(car0107_state_t& m) {
    const car0107_control_t& c = m.control;
    const int forward = std::min(c.phone_mode1_val, kMaxVal);
    const int reverse = std::min(c.phone_mode2_val, kMaxVal);
    const bool forward_asked = forward > kEscDriveThreshold;
    const bool reverse_asked = reverse > kEscDriveThreshold;
    const bool forward_last = reverse_asked ? c.phone_last_mode != 2 : c.phone_last_mode == 1;
    if (reverse_asked && c.phone_last_mode == 2) {
        reverse_go(m, reverse);
    } else if (forward_asked && forward_last) {
        forward_go(m, forward);
    } else {
        release(m);
    }
}

// Mode 1 or 2 under the guard; false when the command needs no tick.
bool drive(car0107_state_t& m, int mode, int v) {
    car0107_control_t& c = m.control;
    if (mode == 1) {
        c.phone_mode1_val = v;
        if (v > kEscDriveThreshold) c.phone_last_mode = 1;
        if (v < kEscDriveThreshold && car0107_esc_moving_forward(m)) {
            forget_phone_values(c);
            my_zlog_info("car0107 ESC FORWARD STOP mode=1 val=%d: BRAKE %dus for %dms", v, kEscBrakeUs, kStopBrakeMs);
            car0107_esc_begin_forward_brake(m);
            return false;
        }
    } else {
        c.phone_mode2_val = v;
        if (v > kEscDriveThreshold) c.phone_last_mode = 2;
        if (v <= 0 && (m.esc.state == kEscReverse || m.esc.state == kEscBrakeThenReverse)) {
            forget_phone_values(c);
            my_zlog_info("car0107 ESC REVERSE STOP mode=2 val=0 -> NEUTRAL 1500us");
            car0107_esc_neutral_now(m);
            return false;
        }
    }
    decide(m);
    return m.esc.state != kEscBrakeThenNeutral && m.esc.state != kEscBrakeThenReverse;
}

}  // namespace

void car0107_control_change(const drive_command_t* command) {
    if (command == nullptr) return;
    const int mode = command->mode;
    const int v = std::clamp(command->val, 0, kMaxVal);
    car0107_esc_thread_start();
    // A drive command counts as activity for the silence stop. Reset before
    // taking the model's lock: the watchdog holds the counter's lock while it
    // runs the stop, which takes the model's.
    control_watchdog_reset();
    {
        car0107_guard m;
        m->control.control_source = kCar0107SourcePhone;
        m->control.speed_timeout = 0;
        m->control.current_speed = 0;
        m->control.target_speed = 0;
        m->control.speed_mode = 0;
        m->control.last_control_ms = car0107_now_ms();
        if (mode == 3 || mode == 4) {
            board().pwmWrite(kSteeringPin, car0101_steering_counts(mode, v));  // as on the large car
            return;
        }
        if (mode != 1 && mode != 2) return;
        if (drive(*m, mode, v)) car0107_esc_tick(*m);
    }
    car0107_esc_thread_wake();
}
