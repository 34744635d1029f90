/*
 * Adapts audio, identity, browser and native-push functions to the signatures network management
 * expects and hands them over as one network_hooks_t. The start-up steps install these hooks, set
 * the WiFi report topic and then start provisioning or the LAN agent, and network_stop ends the
 * network workers.
 */
#include "app/network_wiring.h"

#include <string>

#include "actuation/model_registry.h"
#include "app/native_push_wiring.h"
#include "audio/language_packs.h"
#include "audio/prompts.h"
#include "device/cloud_config.h"
#include "device/device_id.h"
#include "network/config_agent.h"
#include "network/log_transfer.h"
#include "network/network_hooks.h"
#include "network/offline_recovery.h"
#include "network/stream_debug.h"
#include "network/wifi_commands.h"
#include "network/wifi_store.h"
#include "streaming/browser.h"

namespace {

void play_prompt(const std::string& name) { play_audio_file(name); }

// A null topic becomes an empty string, so the hook never builds a std::string from a null
// pointer; device_number below does the same.
std::string number_topic() {
    const char* topic = mqtt_topic_pure_number();
    return topic != nullptr ? topic : "";
}

std::string device_number() {
    const char* number = device_id_function();
    return number != nullptr ? number : "";
}

std::string model_display_name(const std::string& code) { return device_display_name(code.c_str()); }

int browser_url_info(std::string& url, bool* running) { return browser_get_stream_url_info(url, running); }
int browser_switch(const std::string& url, std::string* opened) { return browser_switch_stream_url(url, opened); }

// The host part of the video URL in the current cloud configuration snapshot.
std::string stream_page_host() { return url_host(cloud_config_snapshot().video_url); }

}  // namespace

void network_wiring_install_hooks() {
    network_hooks_t h;
    h.has_internet = has_internet_connection;
    h.prepare_offline_audio = prepare_offline_audio_after_network;
    h.init_offline_language = audio_init_offline_language;
    h.play_prompt = play_prompt;
    h.number_topic = number_topic;
    h.device_number = device_number;
    h.model_display_name = model_display_name;
    // Both come from the native-push wiring, so network code reaches the push without depending on
    // streaming.
    h.native_push = native_push_on;
    h.native_push_running = native_push_running;
    h.browser_running = is_browser_running;
    h.browser_url_info = browser_url_info;
    h.browser_refresh = refresh_cam;
    h.browser_begin_switch = browser_begin_external_switch;
    h.browser_end_switch = browser_end_external_switch;
    h.browser_switch = browser_switch;
    h.stream_page_host = stream_page_host;
    network_install_hooks(h);
}

int init_network_autoconfig() {
    // The reachability check of provisioning goes by the ping targets and the
    // connectivity URL: its getConfig probe needs the cloud hooks, which are
    // installed once the cloud has answered.
    network_wiring_install_hooks();
    // The report topic is set before provisioning starts, so its reports go to this identity's
    // number topic, or to "" when none is known yet.
    wifi_commands_set_report_topic(number_topic());
    return init_wifi_autoconfig();
}

int init_network_config_agent() {
    wifi_commands_set_report_topic(number_topic());
    return init_wifi_config_agent();
}

void network_stop() {
    wifi_config_agent_stop();
    log_transfer_stop();
    wifi_store_stop();
}
