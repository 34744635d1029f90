// What the serial-bus models (ride-on car 105, arm 502, locator 403) share:
// the port path from the settings, the open that reports on standard error
// as the car's and the locator's controllers expect to be diagnosed, and the
// service thread each model runs its line on. The service threads are the
// models' own (not the watchdog thread's), so the 500 ms silence stop and the
// routine clock keep running while a line is served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/pool_task.h"
#include "platform/serial_port.h"

constexpr int kCar0105Baud = 9600;
constexpr int kArmBaud = 115200;
constexpr int kLocatorBaud = 115200;

// The serial_port setting.
std::string serial_port_setting();

// Opens `port` on `path`: failures go to standard error ("Error: Failed to
// open serial port ...", "Error: tcgetattr failed ...", "Error: tcsetattr
// failed ..."), an open port gives "Warning: Port ... is already open.";
// success logs "Serial port %s opened successfully.". 0 or -1.
int serial_open_reported(SerialPort& port, const std::string& path, int baud);
// Closes `port`, logging "Serial port %s closed.\n" when it was open.
void serial_close_reported(SerialPort& port);

// Starts `loop` on its own thread named `name` unless it runs; false when it
// could not be started.
bool serial_service_start(PoolTask& task, PoolTask::job_fn loop, const char* name);

// Runs `pass` every period_us on the service thread until the task is
// closed. A late wake-up runs one pass, not a burst of them.
void serial_service_every(PoolTask& task, int64_t period_us, const std::function<void()>& pass);

// Lines that went away (unplugged adapter) are opened again once a second:
// true when `port` is closed and an attempt is due now (the next one is then
// a second later).
bool serial_reopen_due(SerialPort& port, int64_t& next_try_us);
