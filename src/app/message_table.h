// The message-type table: every MQTT/socket message type the agent accepts,
// with the handler that lives in its subsystem.
#pragma once

#include <cstddef>

#include "messaging/dispatch.h"

const dispatch_row_t* message_table();
size_t message_table_size();
