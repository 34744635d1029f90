// The two-channel mixing engine (tank_mix.h).
#include "actuation/models/tank_mix.h"

#include <algorithm>
#include <climits>

#include "actuation/hardware_pwm.h"
#include "platform/board_io.h"

namespace {

constexpr int kDefaultGradeIndex = 1;

// Types outside the table (negative ones too) take the default grade.
int grade_of(std::span<const int> grades, int type) {
    if (type < 0 || static_cast<size_t>(type) >= grades.size()) return grades[kDefaultGradeIndex];
    return grades[static_cast<size_t>(type)];
}

// Summed in 64 bits and held within int: no value from a message can
// overflow, and every step row has reached its end long before INT_MAX.
int amount_value(const amount_t& amount, const drive_state_t& state, int grade) {
    const long long sum = static_cast<long long>(amount.front) * state.front_val +
                          static_cast<long long>(amount.steering) * state.steering_val +
                          static_cast<long long>(amount.grade) * grade + amount.add;
    return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}

int channel_counts(const channel_rule_t& rule, const drive_state_t& state, int grade) {
    if (rule.forward == nullptr) return kNeutralCounts;
    const throttle_row_t& row = state.front == kFrontBackward ? *rule.backward : *rule.forward;
    return stepped_throttle(row, amount_value(rule.amount, state, grade));
}

const mix_case_t* mix_case(const tank_mix_t& mix, const drive_state_t& state) {
    const bool front = state.front != kFrontNone;
    switch (state.steering) {
        case kSteeringLeft: return front ? &mix.front_left : &mix.steer_left;
        case kSteeringRight: return front ? &mix.front_right : &mix.steer_right;
        default: return front ? &mix.front_only : nullptr;
    }
}

}  // namespace

void tank_mix_update_state(drive_state_t& state, const drive_command_t& command) {
    switch (command.mode) {
        case kModeForward:
        case kModeBackward:
            state.front = command.val != 0 ? command.mode : kFrontNone;
            if (command.val != 0) state.front_val = command.val;
            break;
        case kModeLeft:
        case kModeRight:
            state.steering = command.val != 0 ? command.mode - 2 : kSteeringNone;
            if (command.val != 0) state.steering_val = command.val;
            break;
        default: break;
    }
}

void tank_mix_drive(tank_drive_t& drive, const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(drive.mutex);
    tank_mix_update_state(drive.state, *command);
    const int grade = grade_of(drive.grades, command->type);
    const mix_case_t* mixed = mix_case(drive.mix, drive.state);
    board().pwmWrite(kThrottlePin, mixed ? channel_counts(mixed->pin21, drive.state, grade) : kNeutralCounts);
    board().pwmWrite(kSteeringPin, mixed ? channel_counts(mixed->pin2, drive.state, grade) : kNeutralCounts);
}

// A stop leaves nothing in force: after a silence stop, a steering command
// alone must turn the tank, not drive it on with the front of before.
void tank_mix_rest(tank_drive_t& drive) {
    std::lock_guard<std::mutex> lock(drive.mutex);
    drive.state = drive_state_t{};
    hardware_pwm_neutral();
}

void tank_mix_forget(tank_drive_t& drive) {
    std::lock_guard<std::mutex> lock(drive.mutex);
    drive.state = drive_state_t{};
}
