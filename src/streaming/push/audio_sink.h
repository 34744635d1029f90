// The audio sink of a native-push run: what the phone's clips and the
// remote volume are handed to. It plays nothing itself (the clips are
// played by one-shot players under the ALSA device lock); it carries that
// lock's place in the session and accepts the volume. The most recently
// started sink is remembered process-wide for the other players.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

struct AudioSink {
    AudioSink() = default;
    ~AudioSink();  // clears g_audio_sink_singleton when it is this sink
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;
    std::mutex mutex;  // for state a playing sink would keep; this one keeps none
};
using AudioSinkPtr = std::unique_ptr<AudioSink>;

// The most recently started sink still running, or nullptr.
extern std::atomic<AudioSink*> g_audio_sink_singleton;

// A new sink; `device` is not used (the players name the speaker
// themselves) and `error` is cleared. Logs
// "audio_sink: started (RTP receive removed, ALSA lock only)".
AudioSinkPtr audio_sink_start(const std::string& device, std::string& error);
// Frees the sink (nothing when there is none).
void audio_sink_stop(AudioSinkPtr& sink);
// Called before a clip takes the speaker; nothing to interrupt in this sink.
void audio_sink_interrupt(AudioSink* sink);
// The remote volume: accepted, not applied (the clip players play at the
// level the phone recorded).
void audio_sink_set_volume(AudioSink* sink, double volume);
