// Board readings besides the converter: SoC temperature, IPv4 address, the
// turret angle from the potentiometer with its limit zones, the circular
// low-pass filter for angles, and the tank angle tick of the heartbeat thread.
#pragma once

#include <string>

// Reads the first thermal zone (under root_dir) into the temperature text
// "%.2f°C"; 0 updated, 1 file missing (text unchanged).
int heat_tem();
std::string temperature_text();

// Walks the interface list; the last IPv4 address becomes the address text.
// 0, or -1 when the list cannot be read.
int ipaddr_obtain();
std::string ip_address_text();

// Turret angle in degrees with two decimals; 0 when channel 2 reads 0 V or less.
double tank_angle();
// Angle converted from volts (the arithmetic of tank_angle, exposed for tests).
double tank_angle_from_volts(float volts);
// 0 no limit, 1 first zone (160..180), 2 second zone (181..200).
int angle_limit();
int angle_limit_from_volts(float volts);
// The zone of an angle: its whole degrees (truncated toward zero) decide.
int angle_limit_from_angle(double angle);

// Filtered angle in [0, 360) going the shorter way round the circle.
float low_pass_filter_360(float previous, float current, float factor);

void set_tank_angle_count();
void set_tank_angle_count_clear();
int get_tank_angle_count();

// Forgets the texts (tests and the stop path).
void board_readings_reset();
