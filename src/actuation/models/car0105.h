// Model 105, the ride-on car: its controller takes 3-byte commands over a
// 9600-baud serial line and answers while it is being driven.
#pragma once

#include "actuation/actuation.h"

constexpr int kCar0105Id = 105;

void car0105_control_change(const drive_command_t* command);
// The four "off" commands, then "串口超时，停止运行".
void car0105_serial_stop();
// Opens the line and puts the car at rest (what the service thread does
// before its passes); 0 or -1.
int car0105_serial_connect();
// One pass of the service loop: what arrived is read (without waiting) and
// the controller-silence rule applied. The service thread runs one every
// 10 ms; tests call it directly.
void car0105_serial_pass();
