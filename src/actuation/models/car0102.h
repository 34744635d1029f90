// Model 102, the small car: drive by message, steering-wheel control with a
// 25 ms smoothing tick, and the pin-27 action run on its own one-thread pool.
#pragma once

#include <cstdint>
#include <optional>

#include "actuation/actuation.h"

constexpr int kCar0102Id = 102;
// Pin 27 asks for the action, which runs on soft-PWM pins 5 and 7.
constexpr int kCar0102ActionPin = 27;
constexpr int kCar0102ActionPinA = 5;
constexpr int kCar0102ActionPinB = 7;

// Steering wheel (message 6) and its 25 ms tick.
void car0102_control_steering_change_process(const drive_command_t* command);
void car0102_steering_smooth_all();
// Start and stop operation: wheel state to rest, motor off, steering centred.
void car0102_speed_stop();

void car0102_pin27_startup();
void car0102_pin27_stop_control(int id, int pin, int value);
void car0102_pin27_thread_close();

// What the pin-27 request rule looks at, copied out of the action context.
struct car0102_pin27_view_t {
    bool stopping;
    bool ready;
    int state;                // 0 not ready, 1 ready, 2 requested, 3 running
    std::optional<int64_t> last_request_ms;  // monotonic ms of the last accepted request
};

// The request rule on its own, so its 1 s window can be checked without
// running the action: the action must be ready and idle, not stopping, and the
// last accepted request more than 999 ms before now_ms.
bool car0102_pin27_request_allowed(const car0102_pin27_view_t& context, int64_t now_ms);
