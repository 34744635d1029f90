#include "app/message_table.h"

#include <iterator>

#include "actuation/drive_commands.h"
#include "actuation/routines.h"
#include "audio/remote_playback.h"
#include "audio/sound_devices.h"
#include "audio/tts.h"
#include "core/mylog.h"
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

// Message 2 comes from the driver's phone as it opens the video, just
// before its own offer. With the native push running that offer already
// starts a new peer session; a reset now would only cut it short. The
// cloud's 2012 still refreshes the push.
void message_2(const cJSON* body) {
    if (browser_native_push_running()) {
        my_zlog_info("refresh_cam skipped (webrtcpush): %s",
                     verify_mode_on() ? "MQTT type2 JWT verify ok" : "MQTT type2 verify off");
        return;
    }
    message_2_refresh(body);
}

// clang-format off
const dispatch_row_t s_message_table[] = {
    // type   handler                   gated (drive/pin/steering)  raw handler (any body)  precheck  after
    {2,       message_2,                true,                       nullptr, nullptr, nullptr},
    {3,       message_3,                true,                       nullptr, nullptr, routine_end_by_manual_drive},
    {4,       message_4,                true,                       nullptr, nullptr, routine_end_by_manual_drive},
    {5,       audio_devices_message,    false,                      nullptr, nullptr, nullptr},
    {6,       steering_mqtt_recv,       true,                       nullptr, nullptr, nullptr},
    {7,       message_7,                true,                       nullptr, message_7_precheck, nullptr},
    {2001,    audioplay_mqtt_receive,   false,                      nullptr, nullptr, nullptr},
    {2002,    device_mqttchange_name,   false,                      nullptr, nullptr, nullptr},
    {2003,    scan_wifi_json,           false,                      nullptr, nullptr, nullptr},
    {2006,    message_2006,             false,                      nullptr, nullptr, nullptr},
    {2007,    device_send_saved_wifi,   false,                      nullptr, nullptr, nullptr},
    {2008,    device_wifi_rec_sava,     false,                      nullptr, nullptr, nullptr},
    {2009,    device_wifi_rec_delete,   false,                      nullptr, nullptr, nullptr},
    {2011,    message_2011_reboot,      false,                      nullptr, nullptr, nullptr},
    {2012,    message_2012_refresh,     false,                      nullptr, nullptr, nullptr},
    {2013,    nullptr,                  false,                      message2013_recverigy_open, nullptr, nullptr},
    {2016,    mqtt_verify_data_clear,   false,                      nullptr, nullptr, nullptr},
    {2017,    audioplay_local_mqtt_receive, false,                  nullptr, nullptr, nullptr},
    {2025,    receive_self_contorl_mqtt, false,                     nullptr, nullptr, nullptr},
    {2026,    receive_self_contorl_date_mqtt, false,                nullptr, nullptr, nullptr},
    {2027,    message_2027,             false,                      nullptr, nullptr, nullptr},
    {2028,    message_2028_vpn,         false,                      nullptr, nullptr, nullptr},
};
// clang-format on

}  // namespace

const dispatch_row_t* message_table() { return s_message_table; }
size_t message_table_size() { return std::size(s_message_table); }
