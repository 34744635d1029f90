// The URL request and the local request are written by broker threads and
// read by the playback thread, so each lives behind a mutex. The playback
// thread takes a copy of a request to play together with its sequence number
// and plays outside the lock; a request that arrives meanwhile gets a new
// number, keeps its own key and is played on the next pass.
#include "audio/remote_playback.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/player.h"
#include "audio/prompts.h"
#include "audio/tts.h"
#include "core/log_text.h"
#include "core/file_util.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/publish.h"
#include "core/stop.h"

namespace {

constexpr size_t kMaxUrlBytes = 511;
constexpr size_t kMaxKeyBytes = 255;
constexpr int kStatusPlay = 0;
constexpr int kStatusPlayed = 1;
constexpr int kStatusFailed = 2;
constexpr int kStatusNoKey = 5;
constexpr int64_t kCyclePeriodMs = 100;
constexpr double kLocalVolume = 1.0;

std::mutex s_topic_mutex;
std::string s_report_topic;  // guarded by s_topic_mutex

std::mutex s_url_mutex;
url_request_t s_url;  // guarded by s_url_mutex

std::mutex s_local_play_mutex;
std::string s_local_path;    // guarded by s_local_play_mutex
bool s_local_pending = false;  // guarded by s_local_play_mutex

bool equals_ignoring_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// A number that is a whole value within int range; false otherwise.
bool whole_int(double value, int& out) {
    if (!std::isfinite(value) || value != std::trunc(value) || value < INT_MIN || value > INT_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

// The "level" of a 2017: a string of decimal digits or a number, range-checked
// before any conversion. 0 when it is present but not a usable number (so the
// range warning names it), -1 when absent.
bool read_level(const cJSON* body, int& level) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, "level");
    if (cJSON_IsString(item)) {
        const char* text = item->valuestring;
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        level = (end != text && *end == '\0' && v >= INT_MIN && v <= INT_MAX) ? static_cast<int>(v) : 0;
        return true;
    }
    if (cJSON_IsNumber(item)) {
        if (!whole_int(item->valuedouble, level)) level = 0;
        return true;
    }
    return false;
}

// Takes the URL request to play, if any, with its sequence number.
bool take_url_request(url_request_t& out) {
    std::lock_guard<std::mutex> lock(s_url_mutex);
    if (s_url.status != kStatusPlay) return false;
    s_url.volume = audio_clamp_volume(s_url.volume);
    out = s_url;
    // Marked as being played so the next pass does not start it again; a new
    // request sets 0 again with a new number.
    s_url.status = -1;
    return true;
}

void finish_url_request(const url_request_t& played, int status) {
    std::lock_guard<std::mutex> lock(s_url_mutex);
    if (s_url.sequence == played.sequence && s_url.status == -1) s_url.status = status;
}

void play_url_request() {
    url_request_t request;
    if (!take_url_request(request)) return;
    int result = -1;
    if (request.url.size() > kMaxUrlBytes) {
        my_zlog_warn("音频链接过长 (%zu 字节)，拒绝播放", request.url.size());
    } else {
        result = audioplay_url_with_browser_preempt(request.url, request.volume);
    }
    int status = kStatusPlayed;
    if (result != 0) {
        my_zlog_error("播放失败");
        my_zlog_warn("播放失败或中断: %s ", log_printable(request.url).c_str());
        status = kStatusFailed;
    }
    finish_url_request(request, status);
    audioplay_send_mqtt(request.url, request.key, status, request.volume);
}

void play_local_request() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_local_play_mutex);
        if (!s_local_pending) return;
        path = s_local_path;
        s_local_pending = false;
    }
    my_zlog_info("播放本地音频: %s", path.c_str());
    const int rc = audioplay_file_with_browser_preempt(path, kLocalVolume);
    if (rc != 0) my_zlog_warn("本地音频播放失败 exit=%d: %s", rc, path.c_str());
}

}  // namespace

void audio_set_report_topic(const std::string& topic) {
    std::lock_guard<std::mutex> lock(s_topic_mutex);
    s_report_topic = topic;
}

std::string audio_report_topic() {
    std::lock_guard<std::mutex> lock(s_topic_mutex);
    return s_report_topic;
}

void audioplay_mqtt_receive(const cJSON* body) {
    const char* link = json_get_string(body, "audioLink");
    const char* key = json_get_string(body, "key");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
    const cJSON* volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
    std::lock_guard<std::mutex> lock(s_url_mutex);
    // An over-long link is kept whole and refused when played (never cut into
    // another URL). A missing link or key is not left over from the previous
    // request: that clip would be played again, or reported under its key.
    if (link != nullptr) {
        s_url.url = link;
    } else {
        my_zlog_warn("错误：无法解析音频链接字段");
        s_url.url.clear();
    }
    if (key != nullptr && std::strlen(key) <= kMaxKeyBytes) {
        s_url.key = key;
    } else {
        my_zlog_warn("错误：无法解析音频链接");
        s_url.key.clear();
        s_url.status = kStatusNoKey;
    }
    int status_value = 0;
    if (cJSON_IsNumber(status) && whole_int(status->valuedouble, status_value)) {
        s_url.status = status_value;
        if (status_value == kStatusPlay) ++s_url.sequence;
    } else {
        my_zlog_warn("错误：无法解析标志字段");
    }
    if (cJSON_IsNumber(volume)) {
        s_url.volume = audio_clamp_volume(volume->valuedouble);
    } else {
        my_zlog_warn("错误：无法解析声量字段");
    }
}

void local_queue_play(const std::string& name, const char* language) {
    const std::string current = audio_get_language();
    std::string code = current;
    bool fallback = false;
    if (language == nullptr || equals_ignoring_case(language, "default")) {
        fallback = true;
    } else if (audio_language_is_chinese(language)) {
        code = "zh";
    } else if (std::strcmp(language, "EN") == 0 || std::strcmp(language, "en") == 0) {
        code = "EN";
    } else {
        my_zlog_warn("2017 未知 language: %s，使用当前语言: %s", language, current.c_str());
    }
    std::string path = audio_prompt_path(code, name);
    if (!audio_language_is_chinese(code) && !file_exists(path) && fallback) path = audio_prompt_path("zh", name);
    if (!file_exists(path)) {
        my_zlog_warn("2017 本地音频不存在: %s", log_printable(name).c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s_local_play_mutex);
        s_local_path = path;
        s_local_pending = true;
    }
    my_zlog_info("2017 已排队本地音频: %s", path.c_str());
}

void audioplay_local_mqtt_receive(const cJSON* body) {
    if (!cJSON_IsObject(body)) {
        my_zlog_warn("2017 body 无效");
        return;
    }
    const char* status = json_get_string(body, "status");
    if (status == nullptr) {
        my_zlog_warn("2017 缺少 status");
        return;
    }
    const char* language = json_get_string(body, "language");
    if (std::strcmp(status, "speed") == 0) {
        local_queue_play("Speedupforoneminute.mp3", language);
    } else if (std::strcmp(status, "drivinglevel") == 0) {
        int level = 0;
        if (!read_level(body, level)) {
            my_zlog_warn("2017 drivinglevel 缺少 level");
        } else if (level < 1 || level > kDrivingLevels) {
            my_zlog_warn("2017 drivinglevel level 无效: %d (1-%d)", level, kDrivingLevels);
        } else {
            local_queue_play("DrivingLevel" + std::to_string(level) + ".mp3", language);
        }
    } else {
        my_zlog_warn("2017 未知 status: %s", status);
    }
}

int audio_publish_report(int type, void (*fill)(cJSON* body, const void* data), const void* data) {
    JsonPtr root(cJSON_CreateObject());
    cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
    if (body == nullptr || head == nullptr) return 1;
    fill(body, data);
    cJSON_AddNumberToObject(head, "message_type", type);
    const std::string text = json_print(root.get());
    if (text.empty()) return 1;
    publish_to_all(audio_report_topic().c_str(), text.c_str(), 0);
    return 0;
}

int audioplay_send_mqtt(const std::string& url, const std::string& key, int status, double volume) {
    struct Fields {
        const std::string& url;
        const std::string& key;
        int status;
        double volume;
    } fields{url, key, status, volume};
    return audio_publish_report(
        3001,
        [](cJSON* body, const void* data) {
            const auto* f = static_cast<const Fields*>(data);
            cJSON_AddStringToObject(body, "type", "audio");
            cJSON_AddStringToObject(body, "audioLink", f->url.c_str());
            cJSON_AddStringToObject(body, "key", f->key.c_str());
            cJSON_AddNumberToObject(body, "status", f->status);
            cJSON_AddNumberToObject(body, "volume", f->volume);
        },
        &fields);
}

void audioplay_cycle_once() {
    play_url_request();
    play_local_request();
    video_tts_play();
}

void audioplay_cycle() {
    do {
        audioplay_cycle_once();
    } while (stop_wait_ms(kCyclePeriodMs));
}

url_request_t audioplay_url_request() {
    std::lock_guard<std::mutex> lock(s_url_mutex);
    return s_url;
}

void audioplay_forget() {
    {
        std::lock_guard<std::mutex> lock(s_url_mutex);
        s_url = url_request_t{};
    }
    std::lock_guard<std::mutex> lock(s_local_play_mutex);
    s_local_pending = false;
    s_local_path.clear();
}
