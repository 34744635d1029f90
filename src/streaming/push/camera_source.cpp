/*
 * Turns a camera into H.264 access units that a caller pulls one at a time. The camera can be a
 * V4L2 device in raw or MJPEG mode, or a test pattern. Raw and test sources use one pipeline that
 * ends in an appsink. MJPEG uses two pipelines: a capture pipeline feeds a decode thread
 * (mjpeg_decode_thread), and that thread pushes NV12 frames into the appsrc of the encode
 * pipeline. start() builds the pipelines, sets them PLAYING and waits for a first frame; after
 * that, pull() is the consumer path. pull() applies a bitrate stored by set_bitrate, restarts the
 * pipelines after a bus error flagged by on_bus, and serves keyframe requests: request_keyframe
 * sets idr_requested_, the encoder-input probe sends force-key-unit events, and pull_sample clears
 * the flag when an IDR comes out.
 */
#include "streaming/push/camera_source.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <algorithm>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "streaming/rtc/gst_mapped_buffer.h"
#include "streaming/push/camera_probe.h"
#include "streaming/push/frame_stamp.h"
#include "streaming/push/mjpeg_thread.h"
#include "streaming/rtc/h264_packetizer.h"

namespace {

// The output frame rate used in the NV12 caps and the logs; the videorate stages and encoder
// strings write 24 out as literals.
constexpr int kFps = 24;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The test patterns are encoded at 640x480, not 720p.
constexpr int kTestWidth = 640;
constexpr int kTestHeight = 480;
// 72 frames is 3 s at 24 fps; the value is only logged, and both encoder strings spell gop=72 /
// key-int-max=72 themselves.
constexpr int kGop = 72;
// The rate both encoder strings start at (bps=1060000, x264 bitrate=1060 kbit/s), recorded as
// applied_bitrate_ so an equal set_bitrate is a no-op.
constexpr int kStartBitrate = 1060000;
// Bounds applied by both set_bitrate and h264_encoder_set_bitrate.
constexpr int kMinBitrate = 800000;
constexpr int kMaxBitrate = 3000000;
// The first frame must arrive within 8 s of start; the error texts in start() quote this 8 s.
constexpr int kWarmupMs = 8000;
constexpr int kRecoverWarmupMs = 5000;
// Pause between stopping the pipelines (NULL) and restarting them in restart_pipeline.
constexpr int kRecoverSettleMs = 300;
// Backoff bounds for failed recoveries: a first pause of 1 s and at most 60 s.
constexpr int64_t kRecoverFirstPauseUs = 1000000;
constexpr int64_t kRecoverMaxPauseUs = 60000000;
// The wait between pulls of a sink that answers at once without a sample
// (ended, or stopped while the pipeline is recovered).
constexpr int64_t kIdleSinkWaitMs = 20;
// The frames "ended-test" gives before its end-of-stream.
constexpr int kEndedTestFrames = 12;
// Longest single wait for a sample, so a stop request is seen promptly.
constexpr int64_t kStopCheckMs = 50;
// Used when pull() gets a timeout below 1 ms.
constexpr int kDefaultPullMs = 101;
// A keyframe pull waits at least 2 s, because an IDR may need a few frames to come out of the
// encoder.
constexpr int kKeyframePullMinMs = 2000;
// After the IDR wait fails, any frame arriving within this time is returned instead.
constexpr int kKeyframeDrainMs = 500;
// Cap on the samples one pull_sample call throws away, whether non-key or unmappable; the deadline
// usually ends the loop first.
constexpr int kMaxDiscarded = 120;
// While a request is open, the force-key-unit event is resent at most once per 0.5 s of encoder
// input.
constexpr int64_t kIdrRepeatUs = 500000;
// NAL unit types as read from the low five bits of the NAL header.
constexpr uint8_t kNalSps = 7, kNalPps = 8, kNalIdr = 5, kNalSlice = 1;

// Queues that keep latency at about one frame: "vq" drops old raw frames
// before the encoder, "eq" holds one encoded unit.
const char* const kQueues =
    "queue name=vq max-size-buffers=1 max-size-bytes=0 max-size-time=83333333 leaky=2";
// 41666666 ns is one frame period at 24 fps, and vq's 83333333 ns is two.
const char* const kOutQueue = "queue name=eq max-size-buffers=1 max-size-bytes=0 max-size-time=41666666 leaky=0";

// For example, nv12_caps(640, 480) gives "...format=NV12,width=640,height=480,framerate=24/1"; the
// fixed rate is what videorate drops down to.
std::string nv12_caps(int width, int height) {
    return "capsfilter name=caps_nv12 caps=video/x-raw,format=NV12,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=" + std::to_string(kFps) + "/1";
}

// Looks the factory up in the registry without creating an element, and drops the reference the
// lookup adds.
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
    // Reset first so the caller's flag always reflects this call. The hardware string's bps-min
    // 636000 and bps-max 1081200 are 60% and 102% of 1060000, the same ratios
    // h264_encoder_set_bitrate uses later.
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
    // x264enc's bitrate is in kbit/s, so 1060 matches kStartBitrate; the output caps force the
    // constrained-baseline profile.
    return "x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=1060 key-int-max=72 byte-stream=true "
           "! video/x-h264,profile=constrained-baseline";
}

namespace {

// The capsfilter forces byte-stream with au alignment, so each appsink sample is one whole access
// unit with start codes, which is what h264_split_nal_units parses. h264parse config-interval=-1
// repeats SPS/PPS with every IDR, so any keyframe pulled carries its parameter sets. Appsink
// max-buffers=1 drop=true keeps only the newest unit for a slow consumer.
std::string tail_stage(const std::string& encoder) {
    return std::string(kQueues) + " ! " + encoder +
           " ! h264parse name=parse config-interval=-1 ! capsfilter name=caps_h264 "
           "caps=video/x-h264,stream-format=byte-stream,alignment=au ! " +
           kOutQueue + " ! appsink name=sink emit-signals=false sync=false max-buffers=1 drop=true";
}

}  // namespace

// videorate first: the frames it drops are never converted.
std::string raw_rate_stage(bool convert) {
    // drop-only means videorate never duplicates frames; it only drops them to stay at or below 24
    // fps. Conversion is added only when the caller asks, which is the YUYV case.
    const std::string rate = " ! videorate name=vrate max-rate=24 drop-only=true";
    return convert ? rate + " ! videoconvert name=conv" : rate;
}

namespace {

// The test pattern carries its capture time in the picture (frame_stamp.h),
// stamped right after the source, before rate drop, queue and encoder, so
// the delay to any viewer on the same clock (the bench page, a browser on the
// board) can be read off the picture, with no help from the stream.
void stamp_capture_time(GstElement* pipeline) {
    // Only the pipelines with an element named "conv" get the stamp, and build calls this only for
    // non-V4L2 sources. The stamp probe sits on conv's src pad.
    GstElement* convert = gst_bin_get_by_name(GST_BIN(pipeline), "conv");
    if (convert == nullptr) return;
    if (GstPad* pad = gst_element_get_static_pad(convert, "src")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, frame_stamp_probe, nullptr, nullptr);
        gst_object_unref(pad);
    }
    gst_object_unref(convert);
}

std::string v4l2_head(const std::string& device) {
    // The device path is quoted so the launch parser takes a path with spaces as one value;
    // do-timestamp stamps buffers on capture.
    return "v4l2src name=vsrc device=\"" + device + "\" do-timestamp=true io-mode=2";
}

// YUY2 is GStreamer's name for the YUYV layout. Returns nullptr for MJPEG and none, which build
// handles before it calls this.
const char* raw_caps_for_mode(capture_mode mode) {
    switch (mode) {
        case capture_mode::raw_nv12:
            return "video/x-raw,format=NV12,width=1280,height=720";
        case capture_mode::raw_yuyv:
            return "video/x-raw,format=YUY2,width=1280,height=720";
        default:
            return nullptr;
    }
}

// The rate an MJPEG mode captures at; 0 for the other modes.
int mjpeg_fps_for_mode(capture_mode mode) {
    // For example, mjpeg_30 gives 30, raw_nv12 gives 0; build treats 0 as "not MJPEG".
    return mode == capture_mode::mjpeg_24 ? 24 : mode == capture_mode::mjpeg_30 ? 30 : 0;
}

// Stands in for an MJPEG-only camera: 4:2:0 JPEG frames of a moving pattern at 30 fps.
const char* const kTestMjpegHead =
    "videotestsrc name=vsrc is-live=true pattern=ball "
    "! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! jpegenc";
// Must match the framerate=30/1 in kTestMjpegHead, because build_mjpeg pins this rate in the
// capture caps.
constexpr int kTestMjpegFps = 30;

// A pipeline from its description, with our reference (nullptr after logging
// when an element is missing or a link fails: `link_failed` tells which).
GstElement* parse_pipeline(const std::string& description, const char* name, bool& link_failed) {
    // gst_parse_launch can return a partial pipeline together with an error, so that pipeline is
    // released too. link_failed separates link errors from missing elements for the caller's error
    // text.
    GError* parse_error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parse_error);
    link_failed = false;
    if (parse_error != nullptr) {
        my_zlog_error("mpp_h264_source: %s", parse_error->message);
        link_failed = g_error_matches(parse_error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK);
        g_clear_error(&parse_error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return nullptr;
    }
    pipeline = GST_ELEMENT(gst_object_ref_sink(pipeline));  // parse_launch's reference is floating
    gst_element_set_name(pipeline, name);
    // Fixes the pipeline latency at 0 instead of using the value GStreamer would compute from its
    // elements.
    gst_pipeline_set_latency(GST_PIPELINE(pipeline), 0);
    return pipeline;
}

// An element of a pipeline by name, borrowed (the pipeline keeps it alive).
GstElement* borrow(GstElement* pipeline, const char* name) {
    // The lookup adds a reference that is dropped at once, so the pointer stays valid only while
    // the pipeline lives; the destructor releases pipelines last for that reason.
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (e != nullptr) gst_object_unref(e);
    return e;
}

void remove_bus_watch(GstElement* pipeline) {
    // Removes the bus's watch itself; the stored watch ids are only checked against 0.
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
}

}  // namespace

// Keeps the first SPS and the first PPS, each base64-encoded from its header byte; later
// duplicates are skipped. Returns "SPS,PPS" for an SDP sprop-parameter-sets, or "" when either is
// missing.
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

// Walks NAL units in order: an IDR before any non-IDR slice gives true, and a non-IDR slice first
// gives false. SPS, PPS and other units are skipped; an empty unit gives false.
bool h264_access_unit_is_keyframe(const uint8_t* data, size_t size) {
    for (const nal_span_t& nal : h264_split_nal_units(data, size)) {
        const uint8_t type = data[nal.begin] & 0x1f;
        if (type == kNalIdr) return true;
        if (type == kNalSlice) return false;
    }
    return false;
}

// Example: 2000000 on the hardware encoder gives bps 2000000, bps-min 1200000, bps-max 2040000.
// 3000000 gives a bps-max of 3000000 (102% would be 3060000, capped). 500000 is raised to 800000,
// and x264 gets 800 kbit/s. The clamped value is returned so the caller records what was really
// applied.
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

CameraSource::CameraSource() : recover_backoff_(kRecoverFirstPauseUs, kRecoverMaxPauseUs) {}

std::unique_ptr<CameraSource> CameraSource::start(const std::string& camera, std::string& error) {
    // GStreamer is initialized once per process, on the first start.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // A failed start returns nullptr: the destructor stops whatever had started.
    std::unique_ptr<CameraSource> source(new CameraSource());
    // build sets mjpeg_ only on the two-pipeline path, so mjpeg_ decides how the pipelines are
    // started.
    if (!source->build(camera, error)) return nullptr;
    const bool mjpeg = source->mjpeg_ != nullptr;
    if (mjpeg) {
        if (!source->start_mjpeg(error)) return nullptr;
    } else if (gst_element_set_state(source->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "pipeline failed to reach PLAYING";
        return nullptr;
    }
    size_t first_size = 0;
    bool first_key = false;
    my_zlog_info("mpp_h264_source: waiting for the first frame (at most %d ms)", kWarmupMs);
    // One access unit must come out within 8 s. warm_up also returns false at once when a stop is
    // requested.
    if (!source->warm_up(kWarmupMs, first_size, first_key)) {
        my_zlog_error(mjpeg ? "mpp_h264_source: manual MJPEG warmup failed"
                            : "mpp_h264_source: warmup failed, check camera /dev/video*");
        error = mjpeg ? "manual encoder warmup timeout (no frame in 8s)" : "encoder warmup timeout (no frame in 8s)";
        return nullptr;
    }
    my_zlog_info("mpp_h264_source: warmup OK first_au=%zu bytes idr=%d", first_size, first_key ? 1 : 0);
    if (mjpeg)
        my_zlog_info("mpp_h264_source: 720p MJPEG@%dfps -> libjpeg-turbo(I420) -> NV12@%dfps -> mpph264enc",
                     source->capture_fps_, kFps);
    // The two 1s logged are the one-buffer sizes of the vq and eq queues.
    my_zlog_info("mpp_h264_source: live encoder started 720p (mpp=%d pre_buf=%d post_buf=%d)", source->is_mpp_ ? 1 : 0,
                 1, 1);
    return source;
}

bool CameraSource::build(const std::string& camera, std::string& error) {
    std::string device = camera;
    // "" and "auto" pick the first V4L2 capture node, and fall back to the test pattern when there
    // is none.
    if (camera.empty() || camera == "auto") {
        device = pick_v4l2_capture_device();
        if (device.empty()) {
            my_zlog_warn("mpp_h264_source: no V4L2 device, videotestsrc");
            device = "test";
        } else {
            my_zlog_info("mpp_h264_source: auto V4L2 %s", device.c_str());
        }
    }
    // Runs the two-pipeline MJPEG path without hardware; is_v4l2_ stays false, so there is no
    // buffer-size setting and no device re-pick on recovery.
    if (device == "mjpeg-test") return build_mjpeg(kTestMjpegHead, kTestMjpegFps, error);
    std::string description;
    if (device == "test" || device == "stalled-test" || device == "ended-test") {
        // "stalled-test" is a camera that never delivers a frame (a closed
        // valve), "ended-test" one whose stream ends after a few frames (as a
        // camera that is unplugged), for tests of what waits on the camera.
        const char* valve = device == "stalled-test" ? " ! valve drop=true" : "";
        // videotestsrc sends end-of-stream after this many buffers, after which sink_idle reports
        // true.
        const std::string frames =
            device == "ended-test" ? " num-buffers=" + std::to_string(kEndedTestFrames) : std::string();
        description = std::string("videotestsrc name=vsrc is-live=true") + frames + valve +
                      " ! videoconvert name=conv ! videorate name=vrate max-rate=24 drop-only=true ! " +
                      nv12_caps(kTestWidth, kTestHeight) + " ! " + tail_stage(h264_encoder_stage(false, is_mpp_));
    } else {
        // The probe runs once per build. `return error = ..., false` assigns the message and
        // returns false through the comma operator.
        const capture_mode mode = probe_720p_capture_mode(device);
        if (mode == capture_mode::none) return error = "no 720p capture mode on camera", false;
        is_v4l2_ = true;
        // A nonzero rate only comes from the MJPEG modes, which take the two-pipeline path.
        if (const int fps = mjpeg_fps_for_mode(mode)) return build_mjpeg(v4l2_head(device), fps, error);
        // The camera's rate above 24 is dropped by videorate, so caps_in
        // does not pin a rate the camera lacks.
        if (mode == capture_mode::raw_nv12) my_zlog_info("mpp_h264_source: 720p NV12 direct capture (no JPEG decode)");
        // YUYV gives caps_in YUY2 -> videorate -> videoconvert -> NV12 1280x720 at 24/1 -> tail.
        // NV12 skips the conversion. Both modes allow the hardware encoder.
        description = v4l2_head(device) + " ! capsfilter name=caps_in caps=" + raw_caps_for_mode(mode) +
                      raw_rate_stage(mode == capture_mode::raw_yuyv) + " ! " + nv12_caps(kWidth, kHeight) + " ! " +
                      tail_stage(h264_encoder_stage(true, is_mpp_));
    }
    bool link_failed = false;
    GstElement* pipeline = parse_pipeline(description, "mpp-h264-pipe", link_failed);
    // Every parse failure of the single pipeline gets the same message here; link_failed is not
    // used.
    if (pipeline == nullptr) return error = "GStreamer element create failed", false;
    // The source element lives in this pipeline; the destructor and restart_pipeline rely on
    // camera_ being non-null.
    camera_ = borrow(pipeline, "vsrc");
    if (!is_v4l2_) stamp_capture_time(pipeline);
    return adopt_encode_pipeline(pipeline, error);
}

// The MJPEG camera's two pipelines: capture (camera -> JPEG caps ->
// jpegparse -> appsink) and encode (appsrc of NV12 -> videorate -> encoder).
bool CameraSource::build_mjpeg(const std::string& capture_head, int capture_fps, std::string& error) {
    // Kept for the log start() writes after the warm-up.
    capture_fps_ = capture_fps;
    const std::string fps = std::to_string(capture_fps);
    // The capture caps pin JPEG at exactly capture_fps, which is why the probe separates mjpeg_24
    // from mjpeg_30. The appsink keeps at most two parsed JPEG frames and drops older ones.
    const std::string capture = capture_head +
                                " ! capsfilter name=caps_in caps=image/jpeg,width=1280,height=720,framerate=" + fps +
                                "/1 ! jpegparse ! appsink name=mjpeg_sink emit-signals=false sync=false "
                                "max-buffers=2 drop=true";
    // The appsrc drops its oldest frame rather than block the decode thread.
    const std::string encode = "appsrc name=rawsrc is-live=true format=time block=false do-timestamp=false "
                               "max-buffers=2 leaky-type=downstream caps=video/x-raw,format=NV12,width=1280,"
                               "height=720,framerate=" + fps + "/1 ! videorate name=vrate max-rate=24 drop-only=true ! " +
                               nv12_caps(kWidth, kHeight) + " ! " + tail_stage(h264_encoder_stage(true, is_mpp_));
    bool link_failed = false;
    // capture_pipeline_ is stored before the encode parse, so if that parse fails the destructor
    // still stops and releases it.
    capture_pipeline_ = parse_pipeline(capture, "mjpeg-capture-pipe", link_failed);
    if (capture_pipeline_ == nullptr)
        return error = link_failed ? "failed to link MJPEG capture chain" : "manual MJPEG element create failed", false;
    GstElement* pipeline = parse_pipeline(encode, "mpp-h264-pipe", link_failed);
    if (pipeline == nullptr)
        return error = link_failed ? "failed to link appsrc H264 encode chain" : "manual MJPEG element create failed",
               false;
    // The camera element is in the capture pipeline here, because the encode pipeline starts at
    // the appsrc.
    camera_ = borrow(capture_pipeline_, "vsrc");
    mjpeg_ = std::make_unique<mjpeg_path_t>();
    mjpeg_->jpeg_sink = borrow(capture_pipeline_, "mjpeg_sink");
    mjpeg_->raw_src = borrow(pipeline, "rawsrc");
    // Errors from both pipelines reach on_bus, so either one triggers a restart of both.
    capture_bus_watch_ = gst_bus_add_watch(GST_ELEMENT_BUS(capture_pipeline_), on_bus, this);
    if (!adopt_encode_pipeline(pipeline, error)) return false;
    // Checked after adopt_encode_pipeline, so pipeline_ is already owned and the destructor
    // releases it on this failure too.
    if (mjpeg_->jpeg_sink == nullptr || mjpeg_->raw_src == nullptr)
        return error = "manual MJPEG element create failed", false;
    return true;
}

// Takes the encode pipeline: its elements, the encoder-input probe and the bus watch.
bool CameraSource::adopt_encode_pipeline(GstElement* pipeline, std::string& error) {
    // Ownership is taken before any check, so every failure below still leaves the pipeline for
    // the destructor.
    pipeline_ = pipeline;
    encoder_ = borrow(pipeline_, "enc");
    sink_ = borrow(pipeline_, "sink");
    if (encoder_ == nullptr || sink_ == nullptr || camera_ == nullptr) return error = "GStreamer element create failed", false;
    // Set only where the source element has this property.
    if (is_v4l2_ && g_object_class_find_property(G_OBJECT_GET_CLASS(camera_), "buffer-size") != nullptr)
        g_object_set(camera_, "buffer-size", 1024, nullptr);
    GstPad* enc_sink = gst_element_get_static_pad(encoder_, "sink");
    if (enc_sink == nullptr) {
        // A bin encoder (the hardware element's stand-in) may expose a ghost pad.
        enc_sink = gst_element_get_static_pad(encoder_, "sink_0");
    }
    if (enc_sink != nullptr) {
        // The probe sees every buffer entering the encoder; it drives IDR requests and, for MJPEG,
        // the per-frame timing.
        gst_pad_add_probe(enc_sink, GST_PAD_PROBE_TYPE_BUFFER, on_encoder_input, this, nullptr);
        gst_object_unref(enc_sink);
    }
    // on_bus runs wherever the watch's main context is dispatched, not on the pull thread; it only
    // sets the atomic needs_recover_.
    bus_watch_ = gst_bus_add_watch(GST_ELEMENT_BUS(pipeline_), on_bus, this);
    applied_bitrate_ = kStartBitrate;
    return true;
}

// Encode pipeline first, so the first decoded frame finds it playing; the
// decode thread only once both play.
bool CameraSource::start_mjpeg(std::string& error) {
    // If the capture pipeline then fails, the encode pipeline stays PLAYING until the destructor
    // sets it to NULL.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return error = "manual encoder pipeline failed to PLAYING", false;
    if (gst_element_set_state(capture_pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return error = "manual capture pipeline failed to PLAYING", false;
    mjpeg_path_t* path = mjpeg_.get();
    // The thread captures the path object, not this; mjpeg_ outlives it because the destructor
    // joins before releasing anything.
    decode_thread_ = std::thread([path] {
        pthread_setname_np(pthread_self(), "mjpeg-decode");
        mjpeg_decode_thread(*path);
    });
    return true;
}

// The decode thread is asked to stop before the pipelines stop (which wakes
// its pull) and joined before they are released: it uses their elements.
CameraSource::~CameraSource() {
    if (mjpeg_ != nullptr) {
        // The stop flag and the appsrc end-of-stream both tell the decode thread to finish.
        mjpeg_->decode_stop = true;
        if (mjpeg_->raw_src != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(mjpeg_->raw_src));
    }
    if (capture_pipeline_ != nullptr) gst_element_set_state(capture_pipeline_, GST_STATE_NULL);
    if (pipeline_ != nullptr) gst_element_set_state(pipeline_, GST_STATE_NULL);
    // Joined only after both pipelines are in NULL, so a blocking pull in the thread has returned.
    if (decode_thread_.joinable()) decode_thread_.join();
    // The watches live on the run's context, not the default one: the bus removes them.
    if (capture_pipeline_ != nullptr) {
        if (capture_bus_watch_ != 0) remove_bus_watch(capture_pipeline_);
        gst_object_unref(capture_pipeline_);
    }
    if (pipeline_ != nullptr) {
        if (bus_watch_ != 0) remove_bus_watch(pipeline_);
        gst_object_unref(pipeline_);
    }
}

// Pulls any frame, keyframe or not; first_key only reports whether that frame happened to be an
// IDR.
bool CameraSource::warm_up(int timeout_ms, size_t& first_size, bool& first_key) {
    h264_frame_t frame;
    if (pull_sample(false, timeout_ms, frame) != 1) return false;
    first_size = frame.size;
    first_key = frame.keyframe;
    return true;
}

void CameraSource::set_bitrate(uint32_t bits_per_second) {
    // 0 is ignored. The clamp is done in 64 bits so values above INT_MAX don't wrap: 4000000000
    // becomes 3000000.
    if (bits_per_second == 0) return;
    const int clamped = std::clamp(static_cast<int64_t>(bits_per_second), int64_t{kMinBitrate}, int64_t{kMaxBitrate});
    // Only the latest value is kept; it is applied by the next pull.
    pending_bitrate_.store(clamped, std::memory_order_release);
}

void CameraSource::apply_pending_bitrate() {
    int pending = pending_bitrate_.load(std::memory_order_acquire);
    // The compare-exchange claims the value and resets it to 0, so each value is applied once. If
    // set_bitrate stores a newer value between the load and the exchange, the exchange fails and
    // the newer value waits for the next pull.
    if (pending <= 0 || !pending_bitrate_.compare_exchange_strong(pending, 0)) return;
    // Runs on the pull thread, between frames; an unchanged rate is not set again.
    if (pending == applied_bitrate_ || encoder_ == nullptr) return;
    applied_bitrate_ = h264_encoder_set_bitrate(encoder_, is_mpp_, pending);
    my_zlog_info("mpp_h264_source: bitrate applied at frame boundary %u kbps",
                 static_cast<unsigned>(applied_bitrate_ / 1000));
}

int CameraSource::pull(bool want_keyframe, h264_frame_t& frame, int timeout_ms) {
    if (sink_ == nullptr) return 0;
    apply_pending_bitrate();
    // Runs only after on_bus flagged an error. A successful restart opens an IDR request without
    // raising idr_count_, so the probe forces a keyframe on the first frames after the restart.
    if (needs_recover_.load() && recover()) {
        idr_requested_ = true;
        idr_event_sent_ = false;
    }
    if (timeout_ms < 1) timeout_ms = kDefaultPullMs;
    if (!want_keyframe) return pull_sample(false, timeout_ms, frame);
    request_keyframe();
    // For example, a 100 ms timeout still waits 2000 ms for the keyframe.
    if (pull_sample(true, std::max(timeout_ms, kKeyframePullMinMs), frame) == 1) return 1;
    LOG_LIMITED(warn, "mpp_h264_source: IDR wait timeout, drain latest frame");
    // Clearing the request stops the probe from resending events; the caller then gets any frame
    // that arrives within 500 ms, or 0.
    idr_requested_ = false;
    return pull_sample(false, kKeyframeDrainMs, frame);
}

int CameraSource::pull_sample(bool require_keyframe, int timeout_ms, h264_frame_t& frame) {
    // An absolute deadline, so skipped samples and short waits don't stretch the total time.
    const int64_t deadline = clock_get().monotonic_us() + int64_t{timeout_ms} * 1000;
    for (int discarded = 0; discarded < kMaxDiscarded;) {
        // The agent's stop cuts a long wait (the warm-up's 8 s) short.
        if (stop_requested()) return 0;
        const int64_t left_ms = (deadline - clock_get().monotonic_us()) / 1000;
        if (left_ms < 1) return 0;
        // Waits in slices of at most 50 ms, so stop_requested is checked at least that often.
        const int64_t wait_ms = std::min<int64_t>(left_ms, kStopCheckMs);
        GstSamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), wait_ms * GST_MSECOND));
        if (!sample) {
            // An ended or stopped sink answers at once: without a wait this
            // loop would spin a core until the deadline, pull after pull.
            if (sink_idle()) stop_wait_ms(std::min(wait_ms, kIdleSinkWaitMs));
            continue;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        uint64_t frame_key;
        {
            // The mapping is scoped so it is released before the sample; au_ keeps a copy the
            // caller can read after that.
            MappedBuffer map(buffer, GST_MAP_READ);
            if (!map.ok()) {
                ++discarded;  // discarded samples are released too
                continue;
            }
            au_.assign(map.data(), map.data() + map.size());
            // Only the MJPEG path carries frame keys, used for its per-frame timing.
            frame_key = mjpeg_ != nullptr ? mjpeg_frame_key(buffer) : kMjpegNoKey;
        }
        const uint64_t pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : kNoTimestamp;
        // The sample is released before the timing, sprop and keyframe work, so the appsink gets
        // its buffer back early.
        sample.reset();
        if (frame_key != kMjpegNoKey) mjpeg_->timing.frame_encoded(frame_key, clock_get().monotonic_us());
        // Done before the keyframe filter, so parameter sets are captured even from frames that
        // are then discarded.
        capture_sprop();
        const bool key = h264_access_unit_is_keyframe(au_.data(), au_.size());
        // Any IDR closes an open request, including one from the encoder's regular GOP.
        if (key && idr_requested_.exchange(false)) {
            idr_event_sent_ = false;
            my_zlog_info("mpp_h264_source: IDR output confirmed (%u)", idr_count_.load());
        }
        if (!key && require_keyframe) {
            ++discarded;
            continue;
        }
        // The frame points into au_, so it is valid only until the next pull overwrites au_.
        frame = {au_.data(), au_.size(), key, pts};
        return 1;
    }
    // Reached only after 120 discards; the deadline and stop cases return earlier.
    return 0;
}

bool CameraSource::sink_idle() {
    // End-of-stream, or a state below PAUSED as during a restart. The zero timeout makes get_state
    // return the current state without waiting.
    if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) return true;
    GstState state = GST_STATE_NULL;
    gst_element_get_state(sink_, &state, nullptr, 0);
    return state < GST_STATE_PAUSED;
}

void CameraSource::capture_sprop() {
    std::lock_guard<std::mutex> lock(sprop_mutex_);
    // The sprop is captured once, from the first unit that has both an SPS and a PPS; units of 4
    // bytes or less are skipped. The mutex is needed because sprop() may be read from another
    // thread.
    if (!sprop_.empty() || au_.size() <= 4) return;
    sprop_ = h264_sprop_from_access_unit(au_.data(), au_.size());
    if (sprop_.empty()) return;
    const size_t comma = sprop_.find(',');
    // The comma index is the SPS's base64 length. For example, "abcd,xy" logs 4+2.
    my_zlog_info("mpp_h264_source: captured sprop for SDP (%zu+%zu b64)", comma, sprop_.size() - comma - 1);
}

std::string CameraSource::sprop() {
    std::lock_guard<std::mutex> lock(sprop_mutex_);
    return sprop_;
}

void CameraSource::request_keyframe() {
    // A second request while one is open changes nothing: the count, the timers and the log stay
    // as they are.
    if (idr_requested_.exchange(true)) return;
    const uint32_t count = ++idr_count_;
    idr_event_sent_ = false;
    // With event_sent false, the next buffer entering the encoder sends the event at once.
    idr_event_us_ = 0;
    my_zlog_info("mpp_h264_source: IDR queued (%u)", count);
}

// Runs on the streaming thread for every buffer that enters the encoder.
GstPadProbeReturn CameraSource::on_encoder_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<CameraSource*>(data);
    const int64_t now = clock_get().monotonic_us();
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (self->mjpeg_ != nullptr) {
        const uint64_t frame_key = mjpeg_frame_key(buffer);
        if (frame_key != kMjpegNoKey) self->mjpeg_->timing.encoder_entered(frame_key, now);
    }
    if (!self->idr_requested_.load()) return GST_PAD_PROBE_OK;
    // Resends only if the last send failed, or more than 0.5 s has passed since it. For example,
    // after a send at t, buffers up to t+0.5 s pass untouched, and the first one after that sends
    // again.
    if (self->idr_event_sent_.load() && now - self->idr_event_us_.load() <= kIdrRepeatUs) return GST_PAD_PROBE_OK;
    self->idr_event_us_ = now;
    self->send_keyframe_event();
    return GST_PAD_PROBE_OK;
}

void CameraSource::send_keyframe_event() {
    // Running time is the clock's time minus the base time; it is 0 without a clock or when the
    // clock is behind the base.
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
        // An upstream force-key-unit event sent into the encoder's src pad travels upstream to the
        // encoder. all-headers TRUE asks for SPS/PPS with the keyframe, and count is the request
        // number.
        delivered = gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(running, TRUE, count));
        gst_object_unref(src);
    }
    // Falls back to sending the event to the element when the pad is missing or the pad send is
    // refused.
    if (!delivered)
        delivered = gst_element_send_event(encoder_, gst_video_event_new_upstream_force_key_unit(running, TRUE, count));
    // A failed send leaves event_sent false, so the next input buffer tries again.
    idr_event_sent_ = delivered;
    if (delivered) {
        my_zlog_info("mpp_h264_source: IDR request sent (%u)", count);
    } else {
        LOG_LIMITED(warn, "mpp_h264_source: in-stream IDR request not handled");
    }
}

gboolean CameraSource::on_bus(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<CameraSource*>(data);
    GError* error = nullptr;
    gchar* debug = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR:
            gst_message_parse_error(message, &error, &debug);
            LOG_LIMITED(error, "mpp_h264_source: pipeline error: %s (%s), recovering",
                        error ? error->message : "unknown", debug ? debug : "");
            // Only errors lead to a restart; warnings and end-of-stream are only logged.
            self->needs_recover_ = true;
            break;
        case GST_MESSAGE_WARNING:
            gst_message_parse_warning(message, &error, &debug);
            LOG_LIMITED(warn, "mpp_h264_source: pipeline warning: %s (%s)", error ? error->message : "unknown",
                        debug ? debug : "");
            break;
        case GST_MESSAGE_EOS:
            LOG_LIMITED(warn, "mpp_h264_source: pipeline EOS");
            break;
        default:
            break;
    }
    g_clear_error(&error);
    g_free(debug);
    // TRUE keeps the watch installed for later messages.
    return TRUE;
}

bool CameraSource::recover() {
    if (pipeline_ == nullptr) return false;
    // A request that comes during the pause stays pending (needs_recover_)
    // and is served by the first pull after it.
    if (!recover_backoff_.due(clock_get().monotonic_us())) return false;
    if (restart_pipeline()) {
        // A success resets the backoff; a failure lengthens the next pause.
        recover_backoff_.succeeded();
        return true;
    }
    recover_backoff_.failed(clock_get().monotonic_us());
    LOG_LIMITED(warn, "mpp_h264_source: recover failed, next attempt in %lld ms",
                static_cast<long long>(recover_backoff_.pause_us() / 1000));
    return false;
}

bool CameraSource::restart_pipeline() {
    LOG_LIMITED(warn, "mpp_h264_source: recovering pipeline (NULL -> PLAYING)");
    // Both flags are cleared first, so an error posted during the restart flags a new recovery for
    // a later pull.
    idr_requested_ = false;
    needs_recover_ = false;
    // Capture stops before encode, and starts after it below, as in start_mjpeg.
    if (capture_pipeline_ != nullptr) gst_element_set_state(capture_pipeline_, GST_STATE_NULL);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (is_v4l2_) {
        // The node is picked again because a camera that reappears may come back under another
        // /dev/videoN. The device is only changed when a node was found and it differs.
        const std::string device = pick_v4l2_capture_device();
        gchar* old = nullptr;
        g_object_get(camera_, "device", &old, nullptr);
        if (!device.empty() && device != (old != nullptr ? old : "")) {
            g_object_set(camera_, "device", device.c_str(), nullptr);
            LOG_LIMITED(warn, "mpp_h264_source: recover device changed %s -> %s", old != nullptr ? old : "(null)",
                        device.c_str());
        }
        g_free(old);
    }
    // A false return from stop_wait_ms ends the restart as failed.
    if (!stop_wait_ms(kRecoverSettleMs)) return false;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        LOG_LIMITED(error, "mpp_h264_source: recover failed to reach PLAYING");
        return false;
    }
    if (capture_pipeline_ != nullptr &&
        gst_element_set_state(capture_pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        LOG_LIMITED(error, "mpp_h264_source: capture recover failed to reach PLAYING");
        return false;
    }
    size_t size = 0;
    bool key = false;
    // The warm-up consumes one frame, which never reaches the caller.
    if (!warm_up(kRecoverWarmupMs, size, key)) {
        LOG_LIMITED(error, "mpp_h264_source: recover warmup failed");
        return false;
    }
    LOG_LIMITED_SITE(info, "mpp_h264_source: recover OK first_au=%zu bytes", size);
    return true;
}
