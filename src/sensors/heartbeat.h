// The vehicle's periodic reports, driven by the 100 ms heartbeat thread: the
// heartbeat every 3 s (address, supply voltage, current, board temperature,
// software version) on the device-to-app and device-number topics, and on
// turret tanks the turret angle every 300 ms on "dev_rtinfo/<number>".
#pragma once

#include <string>

// What the reports need from the rest of the agent, handed over by the app
// once the identity is known.
struct heartbeat_config_t {
    std::string device_to_app_topic;   // first topic of the heartbeat
    std::string device_number_topic;   // second topic; also names the angle topic
    std::string app_to_device_topic;   // reported as "ID"
    const char* (*version)() = nullptr;  // software version, read at every heartbeat
    bool reports_turret_angle = false;   // the model has a turret potentiometer
};

void heartbeat_configure(const heartbeat_config_t& config);

// One tick of 100 ms passed (counted even while no broker is usable, so the
// first heartbeat after a reconnect goes out at once).
void heartbeat_tick();

// Every 100 ms while a broker is usable: the heartbeat when due, then the
// angle when due.
void mqtt_beat_wirte();

// Measures, builds and publishes one heartbeat; returns its text.
std::string heartbeat_send();
// Filters, builds and publishes one angle report; returns the value reported.
double angle_mqtt_send();

// The heartbeat document for the given readings (members in the App's order).
std::string heartbeat_document(const std::string& ip, const std::string& id, float channel0_volts,
                               float channel1_volts, const std::string& temperature, const std::string& version);

// The dead band around 180 degrees: (160, 180) reports 160, (180, 200) reports 200.
float angle_dead_band(float angle);

// Back to a fresh process (stop path, tests).
void heartbeat_reset();
