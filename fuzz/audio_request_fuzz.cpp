// The voice requests from the cloud and the speech service's answer. The
// first byte picks the parser ('0' the 2001 body, '1' 2017, '2' 2027, '3' the
// speech answer; every byte maps to one), the rest is the body text.
// Handlers only record what is asked; nothing is played here.
// Checks: a recorded link is played only when it is an http(s) URL that
// fits; the volume stays in 0..2; 2027 answers 0 or 1 and acknowledges
// exactly when it accepts; an accepted speech answer carries audio; a text
// cut for the service is a prefix of at most its bound that never ends
// inside a character.
#include <cjson/cJSON.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/player.h"
#include "audio/remote_playback.h"
#include "audio/tts.h"
#include "core/json.h"
#include "core/publish.h"
#include "fuzz_support.h"

namespace {

std::atomic<int> s_published{0};

int count_publish(const char* /*topic*/, const char* /*payload*/, int /*qos*/) {
    s_published.fetch_add(1);
    return 1;
}

// URL schemes are case-insensitive ("HTTPS://" is https).
bool starts_with(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

void check_link(const cJSON* body) {
    audioplay_mqtt_receive(body);
    const url_request_t request = audioplay_url_request();
    if (audio_url_playable(request.url)) {
        fuzzsupport::check(starts_with(request.url, "http://") || starts_with(request.url, "https://"),
                           "only http(s) links play", request.url.substr(0, 40));
    }
    fuzzsupport::check(request.volume >= 0.0 && request.volume <= 2.0, "volume in 0..2",
                       std::to_string(request.volume));
}

void check_speech_request(const cJSON* body) {
    s_published.store(0);
    const int rc = mqtt_audio_tts(body);
    fuzzsupport::check(rc == 0 || rc == 1, "2027 result", std::to_string(rc));
    fuzzsupport::check((rc == 0) == (s_published.load() == 1), "one 3020 exactly when accepted",
                       std::to_string(rc));
    tts_forget();
}

void check_answer(const std::string& text) {
    std::vector<unsigned char> audio;
    if (tts_audio_from_answer(text, audio)) fuzzsupport::check(!audio.empty(), "accepted answer has audio", "");
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void check_cut(const std::string& text) {
    const std::string cut = utf8_prefix(text, kMaxSpeechBytes);
    fuzzsupport::check(cut.size() <= kMaxSpeechBytes || cut == text, "cut within bound", std::to_string(cut.size()));
    fuzzsupport::check(text.compare(0, cut.size(), cut) == 0, "cut is a prefix", "");
    if (cut.size() < text.size()) {
        // A cut backs over at most a character's three continuation bytes;
        // where there are more, the text is no UTF-8 and is cut at the bound.
        fuzzsupport::check(cut.size() + 3 >= kMaxSpeechBytes, "cut backs over one character at most",
                           std::to_string(cut.size()));
        const bool at_bound_of_no_utf8 = cut.size() == kMaxSpeechBytes && is_continuation(text[cut.size() - 3]) &&
                                         is_continuation(text[cut.size() - 2]) &&
                                         is_continuation(text[cut.size() - 1]);
        fuzzsupport::check(!is_continuation(text[cut.size()]) || at_bound_of_no_utf8,
                           "cut ends on a character boundary", std::to_string(cut.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    publish_install(count_publish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Offset by '0' so that a seed file starts with a readable digit.
    const unsigned which = (data[0] + 256u - '0') % 4u;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (which == 3) {
        check_answer(text);
        check_cut(text);
        return 0;
    }
    JsonPtr body(cJSON_ParseWithLength(text.data(), text.size()));
    if (!body) return 0;
    switch (which) {
        case 0: check_link(body.get()); break;
        case 1: audioplay_local_mqtt_receive(body.get()); break;
        default: check_speech_request(body.get()); break;
    }
    audioplay_forget();
    return 0;
}
