// What the wheeled models 103 (excavator) and 106 (twin-motor racer) show
// beyond their rows: the excavator's reverse flag and the racer's servo
// curve. Model 102 lives in car0102.h.
#pragma once

// Model 103 reverse flag (set by the last travel command's direction).
int car0103_reverse_flag();

// Model 106 steering servo counts for an angle, in single precision.
int car0106_servo_counts(int angle);
