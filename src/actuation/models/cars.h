// Wheeled models 101 (large car), 103 (excavator), 104 (bulldozer) and 106
// (twin-motor racer). Model 102 lives in car0102.h.
#pragma once

#include "actuation/actuation.h"

void car0101_control_change(const drive_command_t* command);

void car0103_change(const drive_command_t* command);
void car0103_pin_value(int pin, int value);
void car0103_middle();
void car0103_fast_read();  // input 18 at 0 forces pin 7 to 0

void car0104_change(const drive_command_t* command);
void car0104_pin_value(int pin, int value);
void car0104_stop();

void car0106_control_change(const drive_command_t* command);
void car0106_stop();
int car0106_servo_counts(int angle);

// Model 103 reverse flag (set by the last travel command's direction).
int car0103_reverse_flag();
// Clears the reverse flag; called by actuation_reset_for_tests.
void car0103_reset_for_tests();
