// The vehicle's microphone as Opus ("audio_source"): one small GStreamer
// pipeline, ALSA capture (or a 440 Hz test tone for "test") converted to
// 48 kHz mono, encoded to Opus at a constant 64 kbit/s in 20 ms frames with
// in-band FEC, into an appsink that holds at most 8 frames and never drops
// (the send thread drains it every 20 ms). The frames' capture times give
// the RTP timestamps (audio_rtp_clock.h).
//
// pull runs on the send thread only; start and the destructor on the
// session's thread.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AudioSource {
public:
    // An ALSA capture device name, or "test"; nullptr with `error` set
    // ("no ALSA device", "failed to create audio GStreamer elements",
    // "failed to link audio chain", "audio pipeline failed to reach PLAYING").
    static std::unique_ptr<AudioSource> start(const std::string& device, std::string& error);
    ~AudioSource();  // pipeline to NULL and released
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    // Waits up to timeout_ms for one Opus frame: true with its bytes (valid
    // until the next pull) and capture time in ns (UINT64_MAX when it has
    // none); false on time-out or for timeout_ms <= 0.
    bool pull(const uint8_t*& data, size_t& size, uint64_t& pts_ns, int timeout_ms);

private:
    AudioSource() = default;
    bool build(const std::string& device, std::string& error);

    GstElement* pipeline_ = nullptr;  // owned
    GstElement* sink_ = nullptr;      // borrowed from the pipeline
    GstElement* encoder_ = nullptr;   // borrowed
    std::vector<uint8_t> packet_;     // copy of the last pulled frame
};
