// The pending text, its volume and flag are written by broker threads and
// taken by the playback thread: all three live behind one mutex. The thread
// copies the text and clears the flag before synthesis, so a 2027 that
// arrives meanwhile stays pending and is spoken on the next pass.
#include "audio/tts.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio/player.h"
#include "audio/remote_playback.h"
#include "core/base64.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/https_client.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/publish.h"
#include "core/settings.h"

namespace {

constexpr const char* kCluster = "volcano_tts";
constexpr const char* kVoice = "zh_female_linjianvhai_moon_bigtts";
constexpr int kSuccessCode = 3000;
// 15 s in all, 10 s to connect; the answer carries the MP3 as Base64, a few
// hundred kilobytes for the longest text.
constexpr HttpsLimits kSpeechRequest{15, 10, 16 * 1024 * 1024};

struct speech_t {
    std::string text;
    bool pending = false;
    double volume = 1.0;
};
std::mutex s_speech_mutex;
speech_t s_speech;  // guarded by s_speech_mutex

std::string ten_random_digits() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    for (int i = 0; i < 10; ++i) out += static_cast<char>('0' + digit(generator));
    return out;
}

// Writes the whole audio; false (and the old file kept) when it cannot. The
// desktop user can write the folder: the answer is written beside the file
// and renamed over it, so a link planted at the name is never followed.
bool save_audio_file(const std::string& path, const std::vector<unsigned char>& audio) {
    if (write_bytes_replacing(path, audio.data(), audio.size())) return true;
    my_zlog_error("Write file %s failed: %s", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

bool tts_audio_from_answer(const std::string& response, std::vector<unsigned char>& audio) {
    if (response.empty()) {
        my_zlog_error("Empty response from server");
        return false;
    }
    JsonPtr doc = json_parse(response);
    if (!doc) {
        my_zlog_error("Parse response JSON failed: %s", utf8_prefix(response, 200).c_str());
        return false;
    }
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(doc.get(), "code");
    const char* message = json_get_string(doc.get(), "message");
    if (!cJSON_IsNumber(code) || code->valuedouble != kSuccessCode || message == nullptr ||
        std::strcmp(message, "Success") != 0) {
        my_zlog_error("Request failed! Code: %d, Message: %s", cJSON_IsNumber(code) ? code->valueint : -1,
                      message != nullptr ? message : "No message");
        return false;
    }
    const char* data = json_get_string(doc.get(), "data");
    if (data == nullptr || data[0] == '\0') {
        my_zlog_error("Response missing audio data (data field is empty)");
        return false;
    }
    if (!base64_decode(data, audio)) {
        my_zlog_error("Base64 decode audio failed");
        return false;
    }
    return true;
}

std::string tts_output_path() { return board_path("/home/orangepi/car/master/audio.mp3"); }

std::string utf8_prefix(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const auto continuation = [&text](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // Back over continuation bytes (10xxxxxx) to the start of the cut
    // character. A character has at most three of them: a longer run is not
    // UTF-8, and backing over all of it could cut the whole text away.
    constexpr size_t kMaxContinuationBytes = 3;
    size_t end = max_bytes;
    while (end > 0 && max_bytes - end < kMaxContinuationBytes && continuation(end)) --end;
    return text.substr(0, continuation(end) ? max_bytes : end);
}

std::string tts_new_reqid() {
    uuid_t id;
    uuid_generate_random(id);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : id) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

std::string tts_request_body(const std::string& text, const std::string& uid, const std::string& reqid) {
    const Settings& s = settings();
    JsonPtr root(cJSON_CreateObject());
    cJSON* app = cJSON_AddObjectToObject(root.get(), "app");
    cJSON_AddStringToObject(app, "appid", s.tts_appid.c_str());
    cJSON_AddStringToObject(app, "token", s.tts_token.c_str());
    cJSON_AddStringToObject(app, "cluster", kCluster);
    cJSON* user = cJSON_AddObjectToObject(root.get(), "user");
    cJSON_AddStringToObject(user, "uid", uid.c_str());
    cJSON* audio = cJSON_AddObjectToObject(root.get(), "audio");
    cJSON_AddStringToObject(audio, "voice_type", kVoice);
    cJSON_AddStringToObject(audio, "encoding", "mp3");
    cJSON_AddNumberToObject(audio, "speed_ratio", 1);
    cJSON_AddNumberToObject(audio, "rate", 16000);
    cJSON_AddNumberToObject(audio, "loudness_ratio", 1);
    cJSON_AddBoolToObject(audio, "enable_emotion", 1);
    cJSON_AddStringToObject(audio, "emotion", "gentle");
    cJSON_AddNumberToObject(audio, "emotion_scale", 4);
    cJSON* request = cJSON_AddObjectToObject(root.get(), "request");
    cJSON_AddStringToObject(request, "reqid", reqid.c_str());
    cJSON_AddStringToObject(request, "text", text.c_str());
    cJSON_AddStringToObject(request, "operation", "query");
    cJSON_AddStringToObject(request, "extra_param", "{\"disable_markdown_filter\":true}");
    return json_print(root.get());
}

int audio_tts(const std::string& text) {
    const std::string payload = tts_request_body(text, ten_random_digits(), tts_new_reqid());
    if (payload.empty()) {
        my_zlog_error("Generate JSON payload failed");
        return 1;
    }
    const std::vector<std::string> headers = {"Authorization: Bearer;" + settings().tts_token,
                                              "Content-Type: application/json", "Accept: application/json"};
    std::string response;
    std::string error;
    const int rc = https_post(settings().tts_url, payload, headers, response, error, kSpeechRequest);
    if (rc == -2) {
        my_zlog_error("Initialize curl failed");
        return 1;
    }
    if (rc != 0) {
        my_zlog_error("curl_easy_perform failed: %s", error.c_str());
        return 1;
    }
    std::vector<unsigned char> audio;
    if (!tts_audio_from_answer(response, audio)) return 1;
    if (!save_audio_file(tts_output_path(), audio)) {
        my_zlog_error("save_audio_file fail");
        return 1;
    }
    return 0;
}

int mqtt_audio_tts_send(double status) {
    return audio_publish_report(
        3020,
        [](cJSON* body, const void* data) {
            cJSON_AddStringToObject(body, "type", "tts_audio");
            cJSON_AddNumberToObject(body, "status", *static_cast<const double*>(data));
        },
        &status);
}

int mqtt_audio_tts(const cJSON* body) {
    const char* type = json_get_string(body, "type");
    if (type == nullptr || std::strcmp(type, "tts_audio") != 0) {
        my_zlog_error("type is tts_audio error");
        return 1;
    }
    const char* text = json_get_string(body, "date");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
    if (text == nullptr) return 1;
    // Without a usable status there is nothing to acknowledge.
    if (!cJSON_IsNumber(status) || !std::isfinite(status->valuedouble)) {
        my_zlog_warn("2027 status 无效");
        return 1;
    }
    const cJSON* volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
    if (mqtt_audio_tts_send(status->valuedouble) != 0) {
        std::lock_guard<std::mutex> lock(s_speech_mutex);
        s_speech.pending = false;
        my_zlog_error("statis error");
        return 1;
    }
    std::lock_guard<std::mutex> lock(s_speech_mutex);
    s_speech.text = utf8_prefix(text, kMaxSpeechBytes);
    s_speech.pending = status->valuedouble != 0;
    s_speech.volume = cJSON_IsNumber(volume) ? audio_clamp_volume(volume->valuedouble) : 1.0;
    return 0;
}

void video_tts_play() {
    speech_t speech;
    {
        std::lock_guard<std::mutex> lock(s_speech_mutex);
        if (!s_speech.pending) return;
        speech = s_speech;
        s_speech.pending = false;
    }
    if (audio_tts(speech.text) != 0) {
        my_zlog_error("audio_tts fail");
        return;
    }
    const int rc = audioplay_file_with_browser_preempt(tts_output_path(), speech.volume);
    if (rc != 0) {
        my_zlog_warn("TTS 播报失败或超时 exit=%d, volume: %.1f", rc, speech.volume);
    } else {
        my_zlog_info("TTS 播报完成, volume: %.1f", speech.volume);
    }
}

void tts_forget() {
    std::lock_guard<std::mutex> lock(s_speech_mutex);
    s_speech = speech_t{};
}
