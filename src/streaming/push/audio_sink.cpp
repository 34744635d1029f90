/*
 * Creates sinks that keep no playback state and publishes the newest in a non-owning atomic
 * pointer; interrupt and volume do nothing.
 */
#include "streaming/push/audio_sink.h"

#include "core/mylog.h"

std::atomic<AudioSink*> g_audio_sink_singleton{nullptr};

AudioSinkPtr audio_sink_start(const std::string&, std::string& error) {
    error.clear();
    auto sink = std::make_unique<AudioSink>();
    g_audio_sink_singleton.store(sink.get());
    my_zlog_info("audio_sink: started (RTP receive removed, ALSA lock only)");
    return sink;
}

AudioSink::~AudioSink() {
    AudioSink* expected = this;
    // Clears the pointer only while it still names this sink, so destroying an older sink leaves a
    // newer one published.
    g_audio_sink_singleton.compare_exchange_strong(expected, nullptr);
}

void audio_sink_stop(AudioSinkPtr& sink) { sink.reset(); }

void audio_sink_interrupt(AudioSink*) {}

void audio_sink_set_volume(AudioSink*, double) {}
