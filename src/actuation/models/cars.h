// What the wheeled models 101 (large car), 103 (excavator) and 106
// (twin-motor racer) show beyond their rows: the large car's steering, which
// model 107 shares, the excavator's reverse flag and the racer's servo
// curve. Model 102 lives in car0102.h, model 107 in car0107.h.
#pragma once

// Model 101 steering by drive message, mode 3 (left) or 4 (right): a dead
// band up to 44, a proportional band, full lock from 70.
int car0101_steering_counts(int mode, int val);

// Model 103 reverse flag (set by the last travel command's direction).
int car0103_reverse_flag();

// Model 106 steering servo counts for an angle, in single precision.
int car0106_servo_counts(int angle);
