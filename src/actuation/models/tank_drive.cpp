// Tank drive: the mixing tables of each tank (the engine is tank_mix.cpp).
// Models 202 and 204 steer with a throttle on pin 2 and a turn channel on
// pin 21; 203, 206 and 207 drive a track on each channel.
#include "actuation/models/tank_mix.h"
#include "actuation/models/tanks.h"

namespace {


constexpr amount_t kF{1, 0, 0, 0};
constexpr amount_t kFPlus10{1, 0, 0, 10};
constexpr amount_t kSPlus10{0, 1, 0, 10};
constexpr amount_t kSPlus20{0, 1, 0, 20};
constexpr amount_t kSPlus60{0, 1, 0, 60};
constexpr amount_t kBPlusS{0, 1, 1, 0};
constexpr amount_t kBPlusSPlus20{0, 1, 1, 20};
constexpr amount_t kBPlusSPlus100{0, 1, 1, 100};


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

tank_drive_t s_drive0202{k0202Mix, k0202Grades, {}, {}};
tank_drive_t s_drive0203{k0203Mix, k0203Grades, {}, {}};
tank_drive_t s_drive0204{k0204Mix, k0202Grades, {}, {}};
tank_drive_t s_drive0206{k0206Mix, k0206Grades, {}, {}};
tank_drive_t s_drive0207{k0207Mix, k0207Grades, {}, {}};

}  // namespace

void tank0202_change(const drive_command_t* command) { tank_mix_drive(s_drive0202, command); }
void tank0203_change(const drive_command_t* command) { tank_mix_drive(s_drive0203, command); }
void tank0204_change(const drive_command_t* command) { tank_mix_drive(s_drive0204, command); }
void tank0206_change(const drive_command_t* command) { tank_mix_drive(s_drive0206, command); }
void tank0207_change(const drive_command_t* command) { tank_mix_drive(s_drive0207, command); }

void tank0202_middle() { tank_mix_rest(s_drive0202); }
void tank0203_middle() { tank_mix_rest(s_drive0203); }
void tank0204_stop() { tank_mix_rest(s_drive0204); }
void tank0206_middle() { tank_mix_rest(s_drive0206); }
void tank0207_middle() { tank_mix_rest(s_drive0207); }

void tank_drive_forget() {
    for (tank_drive_t* drive : {&s_drive0202, &s_drive0203, &s_drive0204, &s_drive0206, &s_drive0207})
        tank_mix_forget(*drive);
}
