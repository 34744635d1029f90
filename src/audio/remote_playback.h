// Remote playback: the App asks for a clip from a URL (2001, reported back
// with 3001) or a stored prompt (2017). The handlers only record the request;
// one playback thread plays them in turn, and the pending speech of the
// text-to-speech service after them.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

// The topic of the 3001 and 3020 reports (the device-number topic).
void audio_set_report_topic(const std::string& topic);
std::string audio_report_topic();

// Message 2001: "audioLink", "key", "status" (0 = play), "volume".
void audioplay_mqtt_receive(const cJSON* body);
// Message 2017: "status" "speed" or "drivinglevel" with "level" 1..30, optional "language".
void audioplay_local_mqtt_receive(const cJSON* body);
// Resolves the prompt for the language ("default" or none = the current one,
// with the Chinese fallback) and queues it; nothing when the file is missing.
void local_queue_play(const std::string& name, const char* language);

// One pass of the playback loop: the URL request, the local request, the speech.
void audioplay_cycle_once();
// Runs the passes every 100 ms until a stop is requested.
void audioplay_cycle();

// Publishes {"body":<filled by fill>,"head":{"message_type":type}} on the report
// topic; 0, or 1 when the document cannot be built.
int audio_publish_report(int type, void (*fill)(cJSON* body, const void* data), const void* data);
// Publishes a 3001 report; 0, or 1 when it cannot be built.
int audioplay_send_mqtt(const std::string& url, const std::string& key, int status, double volume);

// The URL request as it stands (tests and diagnostics).
struct url_request_t {
    std::string url;
    std::string key;
    int status = 7;  // 0 play requested, 1 played, 2 failed, 5 no key, 7 idle; others stored only
    double volume = 0.8;
    uint64_t sequence = 0;  // advanced by every request to play
};
url_request_t audioplay_url_request();
// Back to idle with no pending local prompt (the stop path).
void audioplay_forget();
