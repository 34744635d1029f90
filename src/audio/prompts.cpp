// Prompt playback and the prompt language. The language is read by every
// player thread and written by the cloud's region answer and the 2017 command,
// so it lives behind its own mutex.
#include "audio/prompts.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "audio/player.h"
#include "core/command_runner.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/mylog.h"
#include "core/settings.h"

namespace {

// Catalogue and download order: the six named prompts come first (the downloader logs failures
// only for that leading group of Chinese files), then the thirty driving-level files numbered 1 to
// 30.
const char* const kPromptNames[] = {
    "noCameraDetected.mp3", "connectionFailed.mp3", "connectionSuccessful.mp3", "scanSuccessful.mp3",
    "toScanQRCode.mp3", "Speedupforoneminute.mp3",
    "DrivingLevel1.mp3", "DrivingLevel2.mp3", "DrivingLevel3.mp3", "DrivingLevel4.mp3", "DrivingLevel5.mp3",
    "DrivingLevel6.mp3", "DrivingLevel7.mp3", "DrivingLevel8.mp3", "DrivingLevel9.mp3", "DrivingLevel10.mp3",
    "DrivingLevel11.mp3", "DrivingLevel12.mp3", "DrivingLevel13.mp3", "DrivingLevel14.mp3", "DrivingLevel15.mp3",
    "DrivingLevel16.mp3", "DrivingLevel17.mp3", "DrivingLevel18.mp3", "DrivingLevel19.mp3", "DrivingLevel20.mp3",
    "DrivingLevel21.mp3", "DrivingLevel22.mp3", "DrivingLevel23.mp3", "DrivingLevel24.mp3", "DrivingLevel25.mp3",
    "DrivingLevel26.mp3", "DrivingLevel27.mp3", "DrivingLevel28.mp3", "DrivingLevel29.mp3", "DrivingLevel30.mp3",
};
// Ties the table to kDrivingLevels: a level constant without its file names, or the reverse, stops
// the build. The 2017 level check uses the same constant.
static_assert(std::size(kPromptNames) == 6 + kDrivingLevels);

constexpr double kPromptVolume = 1.0;
// fgets with the 16-byte buffer reads at most 15 characters, so a longer first line is read only
// in part and matches no known code.
constexpr size_t kLanguageLineMax = 15;

// clang-format off
// System sound chosen from the prompt name; the first row that matches wins.
const struct { const char* contains; const char* sound; } kFallbackSounds[] = {
    // name contains   freedesktop sound
    {"noCamera",       "software-error"},
    {"Failed",         "dialog-error"},
    {"Success",        "service-login"},
    {"toScan",         "dialog-question"},
};
// clang-format on
constexpr const char* kDefaultSound = "dialog-information";

std::mutex s_language_mutex;
// Starts as Chinese, so prompts play in Chinese until audio_init_offline_language has read the
// saved file.
std::string s_language = "zh";  // guarded by s_language_mutex

// The canonical code of a known language, or nullptr.
const char* canonical_code(const std::string& code) {
    // Matching is case-sensitive: "cn" gives "zh" and "en" gives "EN", while "ZH" or "Ja" gives
    // nullptr. The result is always a string literal, so it stays valid after the caller's string
    // is gone.
    if (code == "zh" || code == "cn") return "zh";
    if (code == "EN" || code == "en") return "EN";
    if (code == "ja" || code == "ko" || code == "es") return code == "ja" ? "ja" : code == "ko" ? "ko" : "es";
    return nullptr;
}

void store_language(const char* code) {
    std::lock_guard<std::mutex> lock(s_language_mutex);
    s_language = code;
}

// Plays one prompt file when it exists; true when it played.
bool play_if_present(const std::string& path) {
    if (!file_exists(path)) return false;
    // Only exit status 0 counts as played; a refused, killed (137) or stopped playback is logged,
    // and the caller moves on to its next fallback.
    if (audioplay_file_with_browser_preempt(path, kPromptVolume) == 0) return true;
    my_zlog_warn("音频播放失败: %s", path.c_str());
    return false;
}

const char* fallback_sound(const std::string& name) {
    // Table order decides: "connectionFailed.mp3" contains "Failed" and gets dialog-error, while
    // "DrivingLevel3.mp3" matches no row and gets the default sound.
    for (const auto& row : kFallbackSounds)
        if (name.find(row.contains) != std::string::npos) return row.sound;
    return kDefaultSound;
}

// System sounds go through PulseAudio like the browser; bounded like every player.
bool run_sound(const std::vector<std::string>& argv) {
    CommandOptions options;
    // Uses the same playback_limit_s as the MP3 players and ends on stop, so a hung sound player
    // cannot hold the prompt thread.
    options.timeout = std::chrono::seconds(settings().playback_limit_s);
    options.capture_stdout = false;
    options.end_on_stop = true;
    return run_command(argv, options).status == 0;
}

void play_fallback_sound(const std::string& name) {
    const std::string sound = fallback_sound(name);
    const std::string ubuntu = "/usr/share/sounds/ubuntu/stereo/" + sound + ".ogg";
    // Tries paplay with the Ubuntu .ogg, then paplay with the freedesktop .oga, then ffplay with
    // the Ubuntu .ogg. A missing program skips its attempts; the error is logged only when every
    // attempt failed.
    if (program_on_path("paplay")) {
        if (run_sound({"paplay", ubuntu})) return;
        if (run_sound({"paplay", "/usr/share/sounds/freedesktop/stereo/" + sound + ".oga"})) return;
    }
    if (program_on_path("ffplay") && run_sound({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", ubuntu}))
        return;
    my_zlog_error("所有播放尝试均失败！");
}

}  // namespace

const char* const* prompt_file_names(int& count) {
    // The static table lives for the whole program; count is set to 36.
    count = static_cast<int>(std::size(kPromptNames));
    return kPromptNames;
}

std::string audio_dir() { return board_path(settings().audio_dir); }
std::string audio_language_file() { return audio_dir() + "/offline_lang.txt"; }

bool audio_language_is_chinese(const std::string& code) { return code == "zh" || code == "cn"; }

// ("cn", "x.mp3") gives "<dir>/x.mp3"; ("EN", "x.mp3") gives "<dir>/EN/x.mp3".
std::string audio_prompt_path(const std::string& code, const std::string& name) {
    if (audio_language_is_chinese(code)) return audio_dir() + "/" + name;
    return audio_dir() + "/" + code + "/" + name;
}

std::string audio_get_language() {
    std::lock_guard<std::mutex> lock(s_language_mutex);
    return s_language;
}

void play_audio_file(const std::string& name) {
    // The language is copied once, so a change during playback cannot mix the paths of two
    // languages.
    const std::string language = audio_get_language();
    if (audio_language_is_chinese(language)) {
        const std::string path = audio_prompt_path("zh", name);
        if (play_if_present(path)) return;
        my_zlog_warn("中文音频不存在: %s，准备播放系统回退音。", path.c_str());
    } else {
        if (play_if_present(audio_prompt_path(language, name))) return;
        if (play_if_present(audio_prompt_path("zh", name))) return;
        my_zlog_warn("音频文件不存在 (%s 及中文回退路径)，准备播放系统回退音。", language.c_str());
    }
    play_fallback_sound(name);
}

void audio_init_offline_language() {
    FilePtr f(std::fopen(audio_language_file().c_str(), "r"));
    char line[kLanguageLineMax + 1] = {};
    // A missing or empty file gives Chinese without a warning; a line that is present but unknown,
    // even an empty one, gives Chinese with a warning.
    if (!f || std::fgets(line, sizeof line, f.get()) == nullptr) {
        store_language("zh");
        return;
    }
    // Strips the line ending that audio_save_offline_language writes, so "EN\n" compares as "EN".
    line[std::strcspn(line, "\r\n")] = '\0';
    const char* code = canonical_code(line);
    if (code == nullptr) {
        my_zlog_warn("离线语言配置无效: %s，回退中文", line);
        code = "zh";
    }
    store_language(code);
}

void audio_save_offline_language() {
    // A failed folder creation is only logged; the write is still attempted and reports its own
    // failure.
    if (create_directory_if_not_exists(audio_dir()) != 0) my_zlog_warn("创建音频目录失败: %s", audio_dir().c_str());
    const std::string path = audio_language_file();
    if (!write_file_replacing(path, audio_get_language() + "\n")) my_zlog_warn("保存离线语言配置失败: %s", path.c_str());
}

// A null or empty code is ignored without a log. An unknown code keeps the current language and
// saves nothing. A known code is stored and saved in its canonical spelling, so "cn" is saved as
// "zh".
void audio_set_language(const char* code) {
    if (code == nullptr || code[0] == '\0') return;
    const char* canonical = canonical_code(code);
    if (canonical == nullptr) {
        my_zlog_warn("未知语言代码: %s，保持当前语言: %s", code, audio_get_language().c_str());
        return;
    }
    store_language(canonical);
    if (std::strcmp(canonical, "zh") == 0) my_zlog_info("离线音频语言已切换为: 中文");
    audio_save_offline_language();
}

// Chinese switches to "EN"; any other language, including "ja", switches to "zh".
void audio_toggle_cn_en() { audio_set_language(audio_language_is_chinese(audio_get_language()) ? "EN" : "zh"); }
