#include "app/message_table.h"

#include <iterator>

#include "actuation/drive_commands.h"
#include "audio/remote_playback.h"
#include "audio/sound_devices.h"
#include "audio/tts.h"
#include "device/device_id.h"
#include "maintenance/reboot.h"
#include "maintenance/vpn_control.h"
#include "messaging/authorization.h"
#include "network/wifi_commands.h"
#include "streaming/browser.h"

namespace {

// The table's handlers return nothing; the reply's result is in the log.
void message_2006(const cJSON* body) { message2006_verify(body); }
void message_2027(const cJSON* body) { mqtt_audio_tts(body); }

// clang-format off
const dispatch_row_t s_message_table[] = {
    // type   handler                   gated (drive/pin/steering)  raw handler (any body)
    {2,       message_2_refresh,        true,                       nullptr},
    {3,       message_3,                true,                       nullptr},
    {4,       message_4,                true,                       nullptr},
    {5,       audio_devices_message,    false,                      nullptr},
    {6,       steering_mqtt_recv,       true,                       nullptr},
    {2001,    audioplay_mqtt_receive,   false,                      nullptr},
    {2002,    device_mqttchange_name,   false,                      nullptr},
    {2003,    scan_wifi_json,           false,                      nullptr},
    {2006,    message_2006,             false,                      nullptr},
    {2007,    device_send_saved_wifi,   false,                      nullptr},
    {2008,    device_wifi_rec_sava,     false,                      nullptr},
    {2009,    device_wifi_rec_delete,   false,                      nullptr},
    {2011,    message_2011_reboot,      false,                      nullptr},
    {2012,    message_2012_refresh,     false,                      nullptr},
    {2013,    nullptr,                  false,                      message2013_recverigy_open},
    {2016,    mqtt_verify_data_clear,   false,                      nullptr},
    {2017,    audioplay_local_mqtt_receive, false,                  nullptr},
    {2027,    message_2027,             false,                      nullptr},
    {2028,    message_2028_vpn,         false,                      nullptr},
};
// clang-format on

}  // namespace

const dispatch_row_t* message_table() { return s_message_table; }
size_t message_table_size() { return std::size(s_message_table); }
