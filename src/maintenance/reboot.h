// Remote reboot of the board (message 2011).
#pragma once

#include <cjson/cJSON.h>

// Reboots through "sudo reboot"; logs "重启成功" when the command succeeded.
void message_2011_reboot(const cJSON* body);
