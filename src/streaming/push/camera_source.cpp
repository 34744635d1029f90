#include "streaming/push/camera_source.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>

#include "core/clock.h"
#include "core/mylog.h"
#include "streaming/push/camera_probe.h"
#include "streaming/rtc/h264_packetizer.h"

namespace {

constexpr int kFps = 24;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kTestWidth = 640;
constexpr int kTestHeight = 480;
constexpr int kGop = 72;
constexpr int kStartBitrate = 1060000;
constexpr int kMinBitrate = 800000;
constexpr int kMaxBitrate = 3000000;
constexpr int kWarmupMs = 8000;
constexpr int kRecoverWarmupMs = 5000;
constexpr int kRecoverSettleMs = 300;
constexpr int kDefaultPullMs = 101;
constexpr int kKeyframePullMinMs = 2000;
constexpr int kKeyframeDrainMs = 500;
constexpr int kMaxDiscarded = 120;
constexpr int64_t kIdrRepeatUs = 500000;
constexpr uint8_t kNalSps = 7, kNalPps = 8, kNalIdr = 5, kNalSlice = 1;

// Queues that keep latency at about one frame: "vq" drops old raw frames
// before the encoder, "eq" holds one encoded unit.
const char* const kQueues =
    "queue name=vq max-size-buffers=1 max-size-bytes=0 max-size-time=83333333 leaky=2";
const char* const kOutQueue = "queue name=eq max-size-buffers=1 max-size-bytes=0 max-size-time=41666666 leaky=0";

std::string nv12_caps(int width, int height) {
    return "capsfilter name=caps_nv12 caps=video/x-raw,format=NV12,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=" + std::to_string(kFps) + "/1";
}

bool have_element(const char* name) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (f == nullptr) return false;
    gst_object_unref(f);
    return true;
}

}  // namespace

// The encoder stage: the board's hardware encoder when it exists (never for
// the test pattern), else x264 held to constrained baseline by its output caps.
std::string h264_encoder_stage(bool allow_mpp, bool& is_mpp) {
    is_mpp = false;
    if (allow_mpp) {
        if (have_element("mpph264enc")) {
            is_mpp = true;
            my_zlog_info("mpp_h264_source: mpph264enc %dx%d@%dfps GOP=%d Baseline/CBR", kWidth, kHeight, kFps, kGop);
            return "mpph264enc name=enc gop=72 rc-mode=1 bps=1060000 bps-min=636000 bps-max=1081200 header-mode=1 "
                   "profile=66 level=31 qp-min=18 qp-min-i=18 qp-max=48 qp-max-i=48 "
                   "min-force-key-unit-interval=2000000000 qos=true zero-copy-pkt=true";
        }
        my_zlog_warn("mpp_h264_source: mpph264enc unavailable");
    }
    my_zlog_info("mpp_h264_source: x264enc software fallback (baseline, matches SDP)");
    return "x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=1060 key-int-max=72 byte-stream=true "
           "! video/x-h264,profile=constrained-baseline";
}

namespace {

std::string tail_stage(const std::string& encoder) {
    return std::string(kQueues) + " ! " + encoder +
           " ! h264parse name=parse config-interval=-1 ! capsfilter name=caps_h264 "
           "caps=video/x-h264,stream-format=byte-stream,alignment=au ! " +
           kOutQueue + " ! appsink name=sink emit-signals=false sync=false max-buffers=1 drop=true";
}

std::string v4l2_head(const std::string& device) {
    return "v4l2src name=vsrc device=\"" + device + "\" do-timestamp=true io-mode=2";
}

const char* pipeline_for_mode(capture_mode mode) {
    switch (mode) {
        case capture_mode::raw_nv12:
            return "video/x-raw,format=NV12,width=1280,height=720";
        case capture_mode::raw_yuyv:
            return "video/x-raw,format=YUY2,width=1280,height=720";
        case capture_mode::mjpeg_24:
            return "image/jpeg,width=1280,height=720,framerate=24/1";
        case capture_mode::mjpeg_30:
            return "image/jpeg,width=1280,height=720,framerate=30/1";
        case capture_mode::none:
            break;
    }
    return nullptr;
}

}  // namespace

std::string h264_sprop_from_access_unit(const uint8_t* data, size_t size) {
    std::string sps, pps;
    for (const nal_span_t& nal : h264_split_nal_units(data, size)) {
        const uint8_t type = data[nal.begin] & 0x1f;
        std::string* slot = type == kNalSps ? &sps : type == kNalPps ? &pps : nullptr;
        if (slot == nullptr || !slot->empty()) continue;
        gchar* b64 = g_base64_encode(data + nal.begin, nal.end - nal.begin);
        *slot = b64;
        g_free(b64);
    }
    return sps.empty() || pps.empty() ? "" : sps + "," + pps;
}

bool h264_access_unit_is_keyframe(const uint8_t* data, size_t size) {
    for (const nal_span_t& nal : h264_split_nal_units(data, size)) {
        const uint8_t type = data[nal.begin] & 0x1f;
        if (type == kNalIdr) return true;
        if (type == kNalSlice) return false;
    }
    return false;
}

int h264_encoder_set_bitrate(GstElement* encoder, bool is_mpp, int bits_per_second) {
    const int bps = std::clamp(bits_per_second, kMinBitrate, kMaxBitrate);
    if (is_mpp) {
        const int bps_max = std::min(std::max(bps * 102 / 100, bps), kMaxBitrate);
        g_object_set(encoder, "bps", bps, "bps-min", bps * 60 / 100, "bps-max", bps_max, nullptr);
    } else {
        g_object_set(encoder, "bitrate", static_cast<guint>(bps / 1000), nullptr);
    }
    return bps;
}

std::unique_ptr<CameraSource> CameraSource::start(const std::string& camera, std::string& error) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    std::unique_ptr<CameraSource> source(new CameraSource());
    if (!source->build(camera, error)) return nullptr;
    if (gst_element_set_state(source->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "pipeline failed to reach PLAYING";
        return nullptr;
    }
    size_t first_size = 0;
    bool first_key = false;
    if (!source->warm_up(kWarmupMs, first_size, first_key)) {
        my_zlog_error("mpp_h264_source: warmup failed, check camera /dev/video*");
        error = "encoder warmup timeout (no frame in 8s)";
        return nullptr;
    }
    my_zlog_info("mpp_h264_source: warmup OK first_au=%zu bytes idr=%d", first_size, first_key ? 1 : 0);
    my_zlog_info("mpp_h264_source: live encoder started 720p (mpp=%d pre_buf=%d post_buf=%d)", source->is_mpp_ ? 1 : 0,
                 1, 1);
    return source;
}

bool CameraSource::build(const std::string& camera, std::string& error) {
    std::string device = camera;
    if (camera.empty() || camera == "auto") {
        device = pick_v4l2_capture_device();
        if (device.empty()) {
            my_zlog_warn("mpp_h264_source: no V4L2 device, videotestsrc");
            device = "test";
        } else {
            my_zlog_info("mpp_h264_source: auto V4L2 %s", device.c_str());
        }
    }
    std::string description;
    if (device == "test") {
        description = "videotestsrc name=vsrc is-live=true ! videoconvert name=conv ! videorate name=vrate "
                      "max-rate=24 drop-only=true ! " +
                      nv12_caps(kTestWidth, kTestHeight) + " ! " + tail_stage(h264_encoder_stage(false, is_mpp_));
    } else {
        const capture_mode mode = probe_720p_capture_mode(device);
        const char* caps_in = pipeline_for_mode(mode);
        if (caps_in == nullptr) return error = "no 720p capture mode on camera", false;
        // NV12 is what the encoder takes; a YUYV camera gets a converter
        // and an MJPEG one a decoder (the camera's rate above 24 is dropped
        // by videorate, so caps_in does not pin a rate the camera lacks).
        const bool mjpeg = mode == capture_mode::mjpeg_24 || mode == capture_mode::mjpeg_30;
        const std::string convert = mjpeg                          ? " ! jpegparse ! jpegdec ! videoconvert name=conv"
                                    : mode == capture_mode::raw_yuyv ? " ! videoconvert name=conv"
                                                                     : "";
        if (mode == capture_mode::raw_nv12) my_zlog_info("mpp_h264_source: 720p NV12 direct capture (no JPEG decode)");
        description = v4l2_head(device) + " ! capsfilter name=caps_in caps=" + caps_in + convert +
                      " ! videorate name=vrate max-rate=24 drop-only=true ! " + nv12_caps(kWidth, kHeight) + " ! " +
                      tail_stage(h264_encoder_stage(true, is_mpp_));
        is_v4l2_ = true;
    }
    GError* parse_error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parse_error);
    if (parse_error != nullptr) {
        my_zlog_error("mpp_h264_source: %s", parse_error->message);
        g_clear_error(&parse_error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return error = "GStreamer element create failed", false;
    }
    pipeline_ = GST_ELEMENT(gst_object_ref_sink(pipeline));  // parse_launch's reference is floating
    gst_element_set_name(pipeline_, "mpp-h264-pipe");
    encoder_ = gst_bin_get_by_name(GST_BIN(pipeline_), "enc");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    camera_ = gst_bin_get_by_name(GST_BIN(pipeline_), "vsrc");
    // References kept by the pipeline; ours are dropped at once.
    for (GstElement* e : {encoder_, sink_, camera_})
        if (e != nullptr) gst_object_unref(e);
    if (encoder_ == nullptr || sink_ == nullptr || camera_ == nullptr) return error = "GStreamer element create failed", false;
    if (is_v4l2_ && g_object_class_find_property(G_OBJECT_GET_CLASS(camera_), "buffer-size") != nullptr)
        g_object_set(camera_, "buffer-size", 1024, nullptr);
    gst_pipeline_set_latency(GST_PIPELINE(pipeline_), 0);
    GstPad* enc_sink = gst_element_get_static_pad(encoder_, "sink");
    if (enc_sink == nullptr) {
        // A bin encoder (the hardware element's stand-in) may expose a ghost pad.
        enc_sink = gst_element_get_static_pad(encoder_, "sink_0");
    }
    if (enc_sink != nullptr) {
        gst_pad_add_probe(enc_sink, GST_PAD_PROBE_TYPE_BUFFER, on_encoder_input, this, nullptr);
        gst_object_unref(enc_sink);
    }
    GstBus* bus = gst_element_get_bus(pipeline_);
    bus_watch_ = gst_bus_add_watch(bus, on_bus, this);
    gst_object_unref(bus);
    applied_bitrate_ = kStartBitrate;
    return true;
}

CameraSource::~CameraSource() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // The watch lives on the run's context, not the default one: the bus removes it.
    if (bus_watch_ != 0) {
        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
    }
    gst_object_unref(pipeline_);
}

bool CameraSource::warm_up(int timeout_ms, size_t& first_size, bool& first_key) {
    h264_frame_t frame;
    if (pull_sample(false, timeout_ms, frame) != 1) return false;
    first_size = frame.size;
    first_key = frame.keyframe;
    return true;
}

void CameraSource::set_bitrate(uint32_t bits_per_second) {
    if (bits_per_second == 0) return;
    const int clamped = std::clamp(static_cast<int64_t>(bits_per_second), int64_t{kMinBitrate}, int64_t{kMaxBitrate});
    pending_bitrate_.store(clamped, std::memory_order_release);
}

void CameraSource::apply_pending_bitrate() {
    int pending = pending_bitrate_.load(std::memory_order_acquire);
    if (pending <= 0 || !pending_bitrate_.compare_exchange_strong(pending, 0)) return;
    if (pending == applied_bitrate_ || encoder_ == nullptr) return;
    applied_bitrate_ = h264_encoder_set_bitrate(encoder_, is_mpp_, pending);
    my_zlog_info("mpp_h264_source: bitrate applied at frame boundary %u kbps",
                 static_cast<unsigned>(applied_bitrate_ / 1000));
}

int CameraSource::pull(bool want_keyframe, h264_frame_t& frame, int timeout_ms) {
    if (sink_ == nullptr) return 0;
    apply_pending_bitrate();
    if (needs_recover_.load() && recover()) {
        idr_requested_ = true;
        idr_event_sent_ = false;
    }
    if (timeout_ms < 1) timeout_ms = kDefaultPullMs;
    if (!want_keyframe) return pull_sample(false, timeout_ms, frame);
    request_keyframe();
    if (pull_sample(true, std::max(timeout_ms, kKeyframePullMinMs), frame) == 1) return 1;
    my_zlog_warn("mpp_h264_source: IDR wait timeout, drain latest frame");
    idr_requested_ = false;
    return pull_sample(false, kKeyframeDrainMs, frame);
}

int CameraSource::pull_sample(bool require_keyframe, int timeout_ms, h264_frame_t& frame) {
    const int64_t deadline = clock_get().monotonic_us() + int64_t{timeout_ms} * 1000;
    for (int discarded = 0; discarded < kMaxDiscarded;) {
        const int64_t left_ms = (deadline - clock_get().monotonic_us()) / 1000;
        if (left_ms < 1) return 0;
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), left_ms * GST_MSECOND);
        if (sample == nullptr) continue;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            gst_sample_unref(sample);  // discarded samples are released too
            ++discarded;
            continue;
        }
        au_.assign(map.data, map.data + map.size);
        const uint64_t pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : kNoTimestamp;
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
        capture_sprop();
        const bool key = h264_access_unit_is_keyframe(au_.data(), au_.size());
        if (key && idr_requested_.exchange(false)) {
            idr_event_sent_ = false;
            my_zlog_info("mpp_h264_source: IDR output confirmed (%u)", idr_count_.load());
        }
        if (!key && require_keyframe) {
            ++discarded;
            continue;
        }
        frame = {au_.data(), au_.size(), key, pts};
        return 1;
    }
    return 0;
}

void CameraSource::capture_sprop() {
    std::lock_guard<std::mutex> lock(sprop_mutex_);
    if (!sprop_.empty() || au_.size() <= 4) return;
    sprop_ = h264_sprop_from_access_unit(au_.data(), au_.size());
    if (sprop_.empty()) return;
    const size_t comma = sprop_.find(',');
    my_zlog_info("mpp_h264_source: captured sprop for SDP (%zu+%zu b64)", comma, sprop_.size() - comma - 1);
}

std::string CameraSource::sprop() {
    std::lock_guard<std::mutex> lock(sprop_mutex_);
    return sprop_;
}

void CameraSource::request_keyframe() {
    if (idr_requested_.exchange(true)) return;
    const uint32_t count = ++idr_count_;
    idr_event_sent_ = false;
    idr_event_us_ = 0;
    my_zlog_info("mpp_h264_source: IDR queued (%u)", count);
}

GstPadProbeReturn CameraSource::on_encoder_input(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<CameraSource*>(data);
    if (!self->idr_requested_.load()) return GST_PAD_PROBE_OK;
    const int64_t now = clock_get().monotonic_us();
    if (self->idr_event_sent_.load() && now - self->idr_event_us_.load() <= kIdrRepeatUs) return GST_PAD_PROBE_OK;
    self->idr_event_us_ = now;
    self->send_keyframe_event();
    return GST_PAD_PROBE_OK;
}

void CameraSource::send_keyframe_event() {
    GstClockTime running = 0;
    if (GstClock* clock = gst_element_get_clock(pipeline_)) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(pipeline_);
        running = now > base ? now - base : 0;
        gst_object_unref(clock);
    }
    const guint count = idr_count_.load();
    bool delivered = false;
    if (GstPad* src = gst_element_get_static_pad(encoder_, "src")) {
        delivered = gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(running, TRUE, count));
        gst_object_unref(src);
    }
    if (!delivered)
        delivered = gst_element_send_event(encoder_, gst_video_event_new_upstream_force_key_unit(running, TRUE, count));
    idr_event_sent_ = delivered;
    if (delivered) {
        my_zlog_info("mpp_h264_source: IDR request sent (%u)", count);
    } else {
        my_zlog_warn("mpp_h264_source: in-stream IDR request not handled");
    }
}

gboolean CameraSource::on_bus(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<CameraSource*>(data);
    GError* error = nullptr;
    gchar* debug = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR:
            gst_message_parse_error(message, &error, &debug);
            my_zlog_error("mpp_h264_source: pipeline error: %s (%s), recovering", error ? error->message : "unknown",
                          debug ? debug : "");
            self->needs_recover_ = true;
            break;
        case GST_MESSAGE_WARNING:
            gst_message_parse_warning(message, &error, &debug);
            my_zlog_warn("mpp_h264_source: pipeline warning: %s (%s)", error ? error->message : "unknown",
                         debug ? debug : "");
            break;
        case GST_MESSAGE_EOS:
            my_zlog_warn("mpp_h264_source: pipeline EOS");
            break;
        default:
            break;
    }
    g_clear_error(&error);
    g_free(debug);
    return TRUE;
}

bool CameraSource::recover() {
    if (pipeline_ == nullptr) return false;
    my_zlog_warn("mpp_h264_source: recovering pipeline (NULL -> PLAYING)");
    idr_requested_ = false;
    needs_recover_ = false;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (is_v4l2_) {
        const std::string device = pick_v4l2_capture_device();
        gchar* old = nullptr;
        g_object_get(camera_, "device", &old, nullptr);
        if (!device.empty() && device != (old != nullptr ? old : "")) {
            g_object_set(camera_, "device", device.c_str(), nullptr);
            my_zlog_warn("mpp_h264_source: recover device changed %s -> %s", old != nullptr ? old : "(null)",
                         device.c_str());
        }
        g_free(old);
    }
    clock_get().sleep_us(int64_t{kRecoverSettleMs} * 1000);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        my_zlog_error("mpp_h264_source: recover failed to reach PLAYING");
        return false;
    }
    size_t size = 0;
    bool key = false;
    if (!warm_up(kRecoverWarmupMs, size, key)) {
        my_zlog_error("mpp_h264_source: recover warmup failed");
        return false;
    }
    my_zlog_info("mpp_h264_source: recover OK first_au=%zu bytes", size);
    return true;
}
