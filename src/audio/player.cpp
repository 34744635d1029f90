// One playback at a time on the sound card. The lock is an RAII guard and the
// sink is resumed by a guard as well, so a time-out, a failure or a stop
// request never leaves the card taken or the browser muted.
#include "audio/player.h"

#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log_text.h"
#include "core/alsa_lock.h"
#include "core/command_runner.h"
#include "core/mp3_pipeline.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"

namespace {

constexpr std::chrono::milliseconds kPactlTimeout{5000};

// Resumes the default sink when the playback that suspended it ends.
class SinkResume {
public:
    explicit SinkResume(bool suspended) : suspended_(suspended) {}
    ~SinkResume() {
        if (suspended_) pulse_suspend_default_output(0);
    }
    SinkResume(const SinkResume&) = delete;
    SinkResume& operator=(const SinkResume&) = delete;

private:
    bool suspended_;
};

std::string volume_text(double volume) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", volume);
    return text;
}

// "-i" is followed by the URL as its own argument; the caller has checked
// that it is http(s), so ffmpeg never reads it as an option or a local file.
std::vector<std::string> ffmpeg_url_argv(const std::string& url, double volume, const std::string& device) {
    return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-i", url,
            "-af", "volume=" + volume_text(volume), "-f", "alsa", device};
}

// Through PulseAudio, when the sink could not be suspended. "--" is not
// understood by ffplay, so a file path that starts with '-' is made "./-..."
// by the caller's absolute paths and URLs are checked; nothing here is an option.
std::vector<std::string> ffplay_argv(const std::string& input, double volume) {
    return {"ffplay", "-nodisp", "-autoexit", "-loglevel", "warning", "-af", "volume=" + volume_text(volume), input};
}

int run_player(const std::vector<std::string>& argv) {
    CommandOptions options;
    options.timeout = std::chrono::seconds(settings().playback_limit_s);
    options.capture_stdout = false;
    options.end_on_stop = true;
    const CommandResult r = run_command(argv, options);
    if (r.stopped) return -1;
    return r.status;
}

// The shared body of both players; `input` has been checked by the caller.
int play_with_preempt(const std::string& input, double volume, bool is_url) {
    volume = audio_clamp_volume(volume);
    const std::string device = settings().audio_device;
    int status = -1;
    {
        AlsaDeviceGuard card;
        if (stop_requested()) return -1;
        const bool suspended = pulse_suspend_default_output(1) == 0;
        SinkResume resume(suspended);
        if (suspended) {
            status = run_player(is_url ? ffmpeg_url_argv(input, volume, device) : gst_mp3_file_argv(input, device, volume));
        } else {
            status = run_player(ffplay_argv(input, volume));
        }
    }
    if (status == 137) {
        my_zlog_warn(is_url ? "网络播报超过 %d 秒，已强制停止并释放声卡: %s" : "播报超过 %d 秒，已强制停止并释放声卡: %s",
                     settings().playback_limit_s, input.c_str());
    }
    return status;
}

}  // namespace

double audio_clamp_volume(double volume) {
    if (std::isnan(volume) || volume < 0.0) return 0.0;
    return volume > 2.0 ? 2.0 : volume;
}

bool audio_url_playable(const std::string& url) {
    auto scheme_is = [&url](const char* scheme, size_t n) {
        if (url.size() <= n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        return true;
    };
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f || c == ' ') return false;
    return scheme_is("http://", 7) || scheme_is("https://", 8);
}

int pulse_suspend_default_output(int suspend) {
    CommandOptions options;
    options.timeout = kPactlTimeout;
    options.capture_stdout = false;
    const CommandResult r = run_command({"pactl", "suspend-sink", "@DEFAULT_SINK@", suspend ? "1" : "0"}, options);
    if (r.status == 0) return 0;
    my_zlog_warn("%s浏览器音频输出失败 exit=%d", suspend ? "暂停" : "恢复", r.status);
    return r.status;
}

int audioplay_file_with_browser_preempt(const std::string& path, double volume) {
    if (path.empty()) return -1;
    if (path.size() > kMaxPlayInputBytes) {
        my_zlog_warn("音频路径过长 (%zu 字节)，拒绝播放", path.size());
        return -1;
    }
    // A relative name could read as an option to the fallback player.
    const std::string input = path[0] == '-' ? "./" + path : path;
    return play_with_preempt(input, volume, false);
}

int audioplay_url_with_browser_preempt(const std::string& url, double volume) {
    if (url.empty()) return -1;
    if (url.size() > kMaxPlayInputBytes) {
        my_zlog_warn("音频链接过长 (%zu 字节)，拒绝播放", url.size());
        return -1;
    }
    if (!audio_url_playable(url)) {
        my_zlog_warn("拒绝播放非 http(s) 链接: %s", log_printable(url).c_str());
        return -1;
    }
    return play_with_preempt(url, volume, true);
}
