// What network management needs from its sibling subsystems (prompts and the
// reachability check from audio, identity from device and actuation, the
// browser from streaming), installed by the app as plain functions. A hook
// left null behaves as "nothing there": no internet, no prompt, no browser.
#pragma once

#include <string>

struct network_hooks_t {
    // Audio.
    int (*has_internet)() = nullptr;                   // 1 reachable, else 0
    void (*prepare_offline_audio)() = nullptr;        // region language and prompt packs, once online
    void (*init_offline_language)() = nullptr;        // the saved prompt language
    void (*play_prompt)(const std::string& name) = nullptr;  // blocks while it plays
    // Identity.
    std::string (*number_topic)() = nullptr;          // the device-number topic, "" before it is formed
    std::string (*device_number)() = nullptr;         // the number read at start, "" when none
    std::string (*model_display_name)(const std::string& code) = nullptr;
    // Streaming.
    bool (*native_push)() = nullptr;                  // the native push is built in and chosen
    bool (*native_push_running)() = nullptr;          // ... and its run is up
    bool (*browser_running)() = nullptr;
    int (*browser_url_info)(std::string& url, bool* running) = nullptr;
    void (*browser_refresh)() = nullptr;
    void (*browser_begin_switch)() = nullptr;
    void (*browser_end_switch)() = nullptr;
    int (*browser_switch)(const std::string& url, std::string* opened) = nullptr;
    void (*browser_stop_processes)() = nullptr;       // ends every browser process (reopen)
    std::string (*stream_page_host)() = nullptr;      // host of the cloud's own stream page
};

void network_install_hooks(const network_hooks_t& hooks);
network_hooks_t network_hooks();

// The hooks as the network code uses them (a missing hook: nothing happens,
// no internet).
void network_play_prompt(const char* name);
bool network_internet_reachable();
void network_prepare_audio();
