// Text-to-speech: message 2027 is acknowledged at once with 3020; the
// playback thread then has the text synthesised by the cloud speech service
// over HTTPS, stores the MP3 in one file and plays it.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

// Longest text sent to the service, in bytes; longer texts are cut at the
// last whole UTF-8 character that fits.
constexpr size_t kMaxSpeechBytes = 255;

// Message 2027; 0 accepted (and acknowledged), 1 refused.
int mqtt_audio_tts(const cJSON* body);
// Publishes 3020 with the received status; 0, or 1 when it cannot be built.
int mqtt_audio_tts_send(double status);
// Synthesises text into the speech file; 0 success, 1 failure.
int audio_tts(const std::string& text);
// Speaks the pending text, if any (one pass of the playback loop).
void video_tts_play();

// The MP3 of the speech service's answer ({"code": 3000,
// "message": "Success", "data": Base64}); false, after its error line, for
// anything else.
bool tts_audio_from_answer(const std::string& response, std::vector<unsigned char>& audio);

// The speech file (board path under root_dir).
std::string tts_output_path();
// The request document for this text (members in the service's order).
std::string tts_request_body(const std::string& text, const std::string& uid, const std::string& reqid);
// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string tts_new_reqid();
// text cut to at most max_bytes on a UTF-8 character boundary (at max_bytes
// where the bytes there are no UTF-8).
std::string utf8_prefix(const std::string& text, size_t max_bytes);
// Drops the pending text (the stop path).
void tts_forget();
