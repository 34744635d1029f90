// The topics the actuation reports go to: the routine replies and requests
// on the device-number topic, the locator's positions on
// "positioning/<number>". The app sets the number once the identity is known;
// before that the reports have no topic and are not sent.
#pragma once

#include <string>

void actuation_set_device_number(const std::string& number);
// "" before the number is set.
std::string actuation_number_topic();
std::string actuation_positioning_topic();
