// Sound device setup: makes sure PulseAudio knows a duplex profile for the
// USB speaker/microphone (ALSA card 2) and that a sink and a source exist for
// it and are the defaults, loading ALSA modules for the card when needed.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

// Start-up: waits 12 s (unless skip_startup_waits), then appends the profile
// block to the profile-set file when it is not there; 0, or 1 when the file
// cannot be read or appended.
int audio_config_init();
// Start-up: registers the speaker, then the microphone (1 s apart); always 0.
int audio_init();
// Registers the speaker ("module-alsa-sink") / the microphone ("module-alsa-source"); 0 or -1.
int audio_wheat_init();
int audio_speaker_init();
// Message 5: the speaker, then the microphone.
void audio_devices_message(const cJSON* body);

int pulse_load_alsa_module(const std::string& module, const char* label);
// 1 an endpoint was made default, 0 none found, -1 found but making it default failed.
int pulse_activate_existing_endpoint(bool sink, const char* label);
bool pulse_module_exists(const std::string& module);

// The best endpoint name of a "pactl list short sinks|sources" listing, "" when none ranks.
std::string pulse_best_endpoint(const std::vector<std::string>& lines, bool sink);
// The profile block appended to the profile-set file.
extern const char kYundeaProfileBlock[];
