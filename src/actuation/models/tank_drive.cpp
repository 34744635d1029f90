// Tank drive: every drive command updates what is in force (front and
// steering, each with its value) and both hardware-PWM channels are written
// again from it. How a model mixes the two into its channels is one table
// per model: for each situation, the stepped-throttle row and the sum each
// channel takes. Models 202 and 204 steer with a throttle on pin 2 and a turn
// channel on pin 21; 203, 206 and 207 drive a track on each channel.
#include <algorithm>
#include <climits>
#include <mutex>
#include <span>

#include "actuation/hardware_pwm.h"
#include "actuation/models/tanks.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

enum : int { kFrontNone = 0, kFrontForward = 1, kFrontBackward = 2 };
enum : int { kSteeringNone = 0, kSteeringLeft = 1, kSteeringRight = 2 };
enum : int { kModeForward = 1, kModeBackward = 2, kModeLeft = 3, kModeRight = 4 };

// The value a step is applied to: front value F, steering value S and grade
// b, each counted 0 or 1 times, plus a constant.
struct amount_t {
    int front;
    int steering;
    int grade;
    int add;
};
constexpr amount_t kF{1, 0, 0, 0};
constexpr amount_t kFPlus10{1, 0, 0, 10};
constexpr amount_t kSPlus10{0, 1, 0, 10};
constexpr amount_t kSPlus20{0, 1, 0, 20};
constexpr amount_t kSPlus60{0, 1, 0, 60};
constexpr amount_t kBPlusS{0, 1, 1, 0};
constexpr amount_t kBPlusSPlus20{0, 1, 1, 20};
constexpr amount_t kBPlusSPlus100{0, 1, 1, 100};

// One channel in one situation: the step with the front forward (or no
// front), the step with the front backward, and the value. No step: 75.
struct channel_rule_t {
    const throttle_row_t* forward = nullptr;
    const throttle_row_t* backward = nullptr;
    amount_t amount{};
};

struct mix_case_t {
    channel_rule_t pin21;
    channel_rule_t pin2;
};

// A model's mixing, one case per situation; with nothing in force both
// channels rest at 75.
struct tank_mix_t {
    mix_case_t steer_left;   // no front, steering left
    mix_case_t steer_right;  // no front, steering right
    mix_case_t front_only;
    mix_case_t front_left;
    mix_case_t front_right;
};

// Stepped-throttle rows {n1, n2, t, base, direction, end}. Rising rows count
// up from neutral, falling rows down; which way moves the tank forward is
// the wiring of each channel.
constexpr throttle_row_t kRising = {79, 80, 70, 80, +1, 95};
constexpr throttle_row_t kFalling = {71, 70, 70, 70, -1, 55};
// The water tanks step only above 100 (206 forward drops from 80 to 79 at
// 61 and climbs again past 100: so the vehicle was tuned).
constexpr throttle_row_t k0206Forward = {80, 79, 100, 80, +1, 95};
constexpr throttle_row_t k0206Backward = {70, 71, 100, 71, -1, 55};
constexpr throttle_row_t k0207Forward = {80, 81, 100, 80, +1, 95};
constexpr throttle_row_t k0207LeftBackward = {70, 69, 100, 71, -1, 55};
constexpr throttle_row_t k0207RightBackward = {70, 71, 100, 71, -1, 55};

// Shorthands for the tables: a step fixed whatever the front, and a step
// chosen by the front.
constexpr channel_rule_t fixed(const throttle_row_t& row, amount_t amount) { return {&row, &row, amount}; }
constexpr channel_rule_t by_front(const throttle_row_t& forward, const throttle_row_t& backward, amount_t amount) {
    return {&forward, &backward, amount};
}
constexpr channel_rule_t kRest{};

// clang-format off
// 202: pin 2 throttle (rising forward), pin 21 turn (falling to the left).
constexpr tank_mix_t k0202Mix = {
    //               pin 21 (turn)                       pin 2 (throttle)
    .steer_left  = {fixed(kFalling, kBPlusSPlus20),     kRest},
    .steer_right = {fixed(kRising, kBPlusSPlus20),      kRest},
    .front_only  = {kRest,                              by_front(kRising, kFalling, kFPlus10)},
    .front_left  = {fixed(kFalling, kSPlus10),          by_front(kRising, kFalling, kSPlus20)},
    .front_right = {fixed(kRising, kSPlus10),           by_front(kRising, kFalling, kSPlus20)},
};
// 204: as 202 with the turn channel the other way round and a stronger turn
// while driving.
constexpr tank_mix_t k0204Mix = {
    .steer_left  = {fixed(kRising, kBPlusS),            kRest},
    .steer_right = {fixed(kFalling, kBPlusS),           kRest},
    .front_only  = {kRest,                              by_front(kRising, kFalling, kFPlus10)},
    .front_left  = {fixed(kRising, kBPlusSPlus100),     by_front(kRising, kFalling, kSPlus20)},
    .front_right = {fixed(kFalling, kBPlusSPlus100),    by_front(kRising, kFalling, kSPlus20)},
};
// 203: left track on pin 21 (rising forward), right track on pin 2 (falling
// forward); steering alone spins, steering while driving stops one track.
constexpr tank_mix_t k0203Mix = {
    //               pin 21 (left track)                 pin 2 (right track)
    .steer_left  = {fixed(kFalling, kBPlusSPlus20),     fixed(kFalling, kBPlusSPlus20)},
    .steer_right = {fixed(kRising, kBPlusSPlus20),      fixed(kRising, kBPlusSPlus20)},
    .front_only  = {by_front(kRising, kFalling, kFPlus10), by_front(kFalling, kRising, kFPlus10)},
    .front_left  = {kRest,                              by_front(kFalling, kRising, kSPlus60)},
    .front_right = {by_front(kRising, kFalling, kSPlus60), kRest},
};
// 206: both tracks rise forward.
constexpr tank_mix_t k0206Mix = {
    .steer_left  = {fixed(k0206Forward, kBPlusS),       fixed(k0206Backward, kBPlusS)},
    .steer_right = {fixed(k0206Backward, kBPlusS),      fixed(k0206Forward, kBPlusS)},
    .front_only  = {by_front(k0206Forward, k0206Backward, kF), by_front(k0206Forward, k0206Backward, kF)},
    .front_left  = {by_front(k0206Forward, k0206Backward, kBPlusS), kRest},
    .front_right = {kRest,                              by_front(k0206Forward, k0206Backward, kBPlusS)},
};
// 207: both tracks rise forward; the left track backs off from 69, as tuned.
constexpr tank_mix_t k0207Mix = {
    .steer_left  = {fixed(k0207LeftBackward, kBPlusS),  fixed(k0207Forward, kBPlusS)},
    .steer_right = {fixed(k0207Forward, kBPlusS),       fixed(k0207RightBackward, kBPlusS)},
    .front_only  = {by_front(k0207Forward, k0207LeftBackward, kF), by_front(k0207Forward, k0207RightBackward, kF)},
    .front_left  = {kRest,                              by_front(k0207Forward, k0207RightBackward, kF)},
    .front_right = {by_front(k0207Forward, k0207LeftBackward, kF), kRest},
};

// Speed grades by the command's "type"; entry 1 is the default.
constexpr int k0202Grades[] = {0, 40, 10, 20, 30, 50};
constexpr int k0203Grades[] = {0, 30, 10, 20, 40, 50};
constexpr int k0206Grades[] = {0, 30, 10, 20, 40, 50, 60, 70};
constexpr int k0207Grades[] = {0, 40, 10, 20, 30, 50, 60, 70};
// clang-format on
constexpr int kDefaultGradeIndex = 1;

// What is in force; kept between commands, so a steering command mixes with
// the front value of an earlier one.
struct drive_state_t {
    int front = kFrontNone;
    int front_val = 0;
    int steering = kSteeringNone;
    int steering_val = 0;
};

// One model's drive: its tables and its state. Message threads of every
// broker and the recoil task drive at the same time, so the state and the
// channel writes that follow from it go under the model's lock.
struct tank_drive_t {
    const tank_mix_t& mix;
    std::span<const int> grades;
    std::mutex mutex;  // guards state and orders the channel writes
    drive_state_t state;
};

tank_drive_t s_drive0202{k0202Mix, k0202Grades, {}, {}};
tank_drive_t s_drive0203{k0203Mix, k0203Grades, {}, {}};
tank_drive_t s_drive0204{k0204Mix, k0202Grades, {}, {}};
tank_drive_t s_drive0206{k0206Mix, k0206Grades, {}, {}};
tank_drive_t s_drive0207{k0207Mix, k0207Grades, {}, {}};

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

void update_state(drive_state_t& state, const drive_command_t& command) {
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

void tank_drive(tank_drive_t& drive, const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(drive.mutex);
    update_state(drive.state, *command);
    const int grade = grade_of(drive.grades, command->type);
    const mix_case_t* mixed = mix_case(drive.mix, drive.state);
    board().pwmWrite(kThrottlePin, mixed ? channel_counts(mixed->pin21, drive.state, grade) : kNeutralCounts);
    board().pwmWrite(kSteeringPin, mixed ? channel_counts(mixed->pin2, drive.state, grade) : kNeutralCounts);
}

// A stop leaves nothing in force: after a silence stop, a steering command
// alone must turn the tank, not drive it on with the front of before.
void tank_rest(tank_drive_t& drive) {
    std::lock_guard<std::mutex> lock(drive.mutex);
    drive.state = drive_state_t{};
    hardware_pwm_neutral();
}

}  // namespace

void tank0202_change(const drive_command_t* command) { tank_drive(s_drive0202, command); }
void tank0203_change(const drive_command_t* command) { tank_drive(s_drive0203, command); }
void tank0204_change(const drive_command_t* command) { tank_drive(s_drive0204, command); }
void tank0206_change(const drive_command_t* command) { tank_drive(s_drive0206, command); }
void tank0207_change(const drive_command_t* command) { tank_drive(s_drive0207, command); }

void tank0202_middle() { tank_rest(s_drive0202); }
void tank0203_middle() { tank_rest(s_drive0203); }
void tank0204_stop() { tank_rest(s_drive0204); }
void tank0206_middle() { tank_rest(s_drive0206); }
void tank0207_middle() { tank_rest(s_drive0207); }

void tank_drive_forget() {
    for (tank_drive_t* drive : {&s_drive0202, &s_drive0203, &s_drive0204, &s_drive0206, &s_drive0207}) {
        std::lock_guard<std::mutex> lock(drive->mutex);
        drive->state = drive_state_t{};
    }
}
