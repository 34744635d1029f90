// Model 502, the six-axis gripper arm on a mecanum chassis, driven with
// ASCII frames over a 115200-baud serial line.
#pragma once

#include <string>

#include "actuation/actuation.h"

constexpr int kArm0502Id = 502;

void arm0502_control_change(const drive_command_t* command);
void arm0502_pwm_value(int pin, int value);
void arm0502_control_stop_init();
void arm0502_serial_stop_all();
// The port the arm uses: ARM0502_SERIAL when set, not empty and short
// enough, else the serial_port setting.
std::string arm0502_port_path();
