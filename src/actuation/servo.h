// Shared mappings from commands to hardware-PWM counts (1000-count range, one
// 20 ms frame: one count is 20 us and 75 is the 1.5 ms neutral pulse).
#pragma once

// Servo angle (clamped to 0..180) to counts: 0 -> 25, 90 -> 75, 180 -> 125.
int servo_angle_counts(int angle);

// One row of the stepped throttle: val <= 49 -> 75; 50..60 -> n1; 61..t -> n2;
// above t -> base + direction * floor((val - 70) / 10), never beyond end.
struct throttle_row_t {
    int n1;
    int n2;
    int t;
    int base;
    int direction;  // -1 or +1
    int end;
};
int stepped_throttle(const throttle_row_t& row, int val);
