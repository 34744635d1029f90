/*
 * Captures mono 48 kHz audio from an ALSA device, or from a live test tone when the device is
 * "test", and encodes it to Opus in a GStreamer pipeline. start builds the pipeline and sets it to
 * PLAYING. pull then waits on the appsink and copies out one packet per call. When the build
 * fails, no source is returned, and the destructor of the partly built object releases any
 * pipeline it made.
 */
#include "streaming/push/audio_source.h"

#include <gst/app/gstappsink.h>

#include "core/mylog.h"
#include "streaming/rtc/gst_mapped_buffer.h"

namespace {

constexpr int kRateHz = 48000;
constexpr int kChannels = 1;
constexpr int kBitrateBps = 64000;
constexpr int kTestToneHz = 440;
// With drop off, the appsink holds at most this many packets and then stalls the pipeline until
// pull takes one, instead of discarding audio.
constexpr unsigned kMaxQueuedFrames = 8;

}  // namespace

std::unique_ptr<AudioSource> AudioSource::start(const std::string& device, std::string& error) {
    if (device.empty()) {
        error = "no ALSA device";
        return nullptr;
    }
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    std::unique_ptr<AudioSource> source(new AudioSource);
    if (!source->build(device, error)) return nullptr;
    my_zlog_info("audio_source: started device=%s opus=%uch %uHz %ukbps", device.c_str(), kChannels, kRateHz,
                 kBitrateBps / 1000);
    return source;
}

bool AudioSource::build(const std::string& device, std::string& error) {
    const bool test = device == "test";
    pipeline_ = gst_pipeline_new("audio-pipe");
    // Sinks the floating reference so that the destructor's unref releases a normal one.
    if (pipeline_ != nullptr) gst_object_ref_sink(pipeline_);
    GstElement* src = gst_element_factory_make(test ? "audiotestsrc" : "alsasrc", "asrc");
    GstElement* conv = gst_element_factory_make("audioconvert", "conv");
    GstElement* resample = gst_element_factory_make("audioresample", "resample");
    GstElement* caps = gst_element_factory_make("capsfilter", "caps_f");
    encoder_ = gst_element_factory_make("opusenc", "enc");
    sink_ = gst_element_factory_make("appsink", "sink");
    GstElement* chain[] = {src, conv, resample, caps, encoder_, sink_};
    bool made = pipeline_ != nullptr;
    for (GstElement* e : chain) made = made && e != nullptr;
    if (!made) {
        // Elements not yet in a bin are floating: sink and drop them.
        for (GstElement* e : chain)
            if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
        encoder_ = sink_ = nullptr;
        error = "failed to create audio GStreamer elements";
        return false;
    }
    if (test) {
        g_object_set(src, "wave", 0, "freq", static_cast<double>(kTestToneHz), "is-live", TRUE, nullptr);
    } else {
        g_object_set(src, "device", device.c_str(), nullptr);
    }
    GstCaps* raw = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, kRateHz, "channels", G_TYPE_INT, kChannels,
                                       "format", G_TYPE_STRING, "S16LE", nullptr);
    g_object_set(caps, "caps", raw, nullptr);
    gst_caps_unref(raw);
    g_object_set(encoder_, "bitrate", kBitrateBps, "inband-fec", TRUE, nullptr);
    // These enum properties are set from strings that GStreamer parses; the 20 ms frame size, set
    // only when this opusenc has that property, matches the clock's 960-tick step.
    gst_util_set_object_arg(G_OBJECT(encoder_), "bitrate-type", "cbr");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder_), "frame-size") != nullptr)
        gst_util_set_object_arg(G_OBJECT(encoder_), "frame-size", "20");
    // Signals are off because pull fetches samples by polling.
    g_object_set(sink_, "emit-signals", FALSE, "drop", FALSE, "max-buffers", kMaxQueuedFrames, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), src, conv, resample, caps, encoder_, sink_, nullptr);
    // After gst_bin_add_many the pipeline owns the elements, so the destructor's unref of
    // pipeline_ releases them on this early return too.
    if (!gst_element_link_many(src, conv, resample, caps, encoder_, sink_, nullptr)) {
        error = "failed to link audio chain";
        return false;
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        error = "audio pipeline failed to reach PLAYING";
        return false;
    }
    return true;
}

AudioSource::~AudioSource() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
}

bool AudioSource::pull(const uint8_t*& data, size_t& size, uint64_t& pts_ns, int timeout_ms) {
    // Returns false at once for a timeout that is zero or negative; otherwise it waits up to
    // timeout_ms and returns false on a timeout or a failed map.
    if (sink_ == nullptr || timeout_ms <= 0) return false;
    GstSamplePtr sample(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), static_cast<GstClockTime>(timeout_ms) * GST_MSECOND));
    if (!sample) return false;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    MappedBuffer map(buffer, GST_MAP_READ);
    if (!map.ok()) return false;
    // The copy lets the sample and its mapping be freed on return; data stays valid only until the
    // next pull.
    packet_.assign(map.data(), map.data() + map.size());
    // An untimed buffer reports UINT64_MAX, the value of kNoCaptureTime, so the RTP clock gives
    // that frame next_ts.
    pts_ns = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : UINT64_MAX;
    data = packet_.data();
    size = packet_.size();
    return true;
}
