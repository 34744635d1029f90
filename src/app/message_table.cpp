#include "app/message_table.h"

#include <iterator>

#include "actuation/drive_commands.h"
#include "device/device_id.h"
#include "maintenance/reboot.h"

namespace {

// clang-format off
const dispatch_row_t s_message_table[] = {
    // type   handler                   gated (drive/pin/steering)
    {3,       message_3,                true},
    {4,       message_4,                true},
    {6,       steering_mqtt_recv,       true},
    {2002,    device_mqttchange_name,   false},
    {2011,    message_2011_reboot,      false},
};
// clang-format on

}  // namespace

const dispatch_row_t* message_table() { return s_message_table; }
size_t message_table_size() { return std::size(s_message_table); }
