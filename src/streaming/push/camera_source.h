// The camera source ("mpp_h264_source"): the vehicle's camera (or a test
// pattern) as H.264 access units for the peer session. One GStreamer
// pipeline captures, rate-limits to 24 fps, encodes with the board's
// mpph264enc when the element exists (x264enc otherwise: zerolatency,
// baseline) and ends in an appsink that keeps only the newest unit. Around
// the pull: keyframe requests carried to the encoder as force-key-unit
// events, bitrate changes applied between frames, the base64 SPS/PPS for the
// SDP, and recovery of a failed pipeline.
//
// A camera that gives 720p only as MJPEG gets two pipelines instead: capture
// ("mjpeg-capture-pipe", ending in an appsink of JPEG frames) and encode
// (starting with an appsrc of NV12), with the "mjpeg-decode" thread between
// them (mjpeg_thread.h); its frames' latency is measured from capture to the
// pull. "mjpeg-test" selects that mode with videotestsrc ! jpegenc in place of
// the camera, for tests and benchmarks.
//
// Threads: pull, recover and request_keyframe on the puller's thread;
// set_bitrate from any thread; the encoder-input probe on a GStreamer
// streaming thread; bus messages on the main loop. Flags they share are
// atomics.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/push/recover_backoff.h"

struct mjpeg_path_t;

constexpr uint64_t kNoTimestamp = UINT64_MAX;

struct h264_frame_t {
    const uint8_t* data = nullptr;  // valid until the next pull
    size_t size = 0;
    bool keyframe = false;
    uint64_t pts_ns = kNoTimestamp;
};

// What the peer session's pull thread needs of a camera: frames, keyframe
// requests, and a restart when frames stop coming. Tests stand in for the
// camera here to script timeouts and bursts a real pipeline gives only by chance.
class FramePuller {
public:
    virtual ~FramePuller() = default;
    virtual int pull(bool want_keyframe, h264_frame_t& frame, int timeout_ms) = 0;
    virtual void request_keyframe() = 0;
    virtual bool recover() = 0;
};

class CameraSource final : public FramePuller {
public:
    // "auto", "test" or a device path; nullptr with `error` set on failure.
    // Test cameras: "stalled-test" never delivers a frame, "ended-test"
    // ends its stream (end-of-stream) after its first frames.
    static std::unique_ptr<CameraSource> start(const std::string& camera, std::string& error);
    ~CameraSource() override;
    CameraSource(const CameraSource&) = delete;
    CameraSource& operator=(const CameraSource&) = delete;

    // 1 with a frame, 0 on timeout (timeout below 1 ms: 101 ms).
    int pull(bool want_keyframe, h264_frame_t& frame, int timeout_ms) override;
    void request_keyframe() override;
    void set_bitrate(uint32_t bits_per_second);  // clamped to 800000..3000000; 0 ignored
    // Stops and restarts the pipeline; false when it failed or when the
    // pause after earlier failures (RecoverBackoff) is not over yet.
    bool recover() override;
    bool is_mpp_encoder() const { return is_mpp_; }
    // "SPS,PPS" in base64 once the first unit carrying both was pulled ("" before).
    std::string sprop();

private:
    CameraSource();
    bool build(const std::string& camera, std::string& error);
    bool build_mjpeg(const std::string& capture_head, int capture_fps, std::string& error);
    bool adopt_encode_pipeline(GstElement* pipeline, std::string& error);
    bool start_mjpeg(std::string& error);
    bool warm_up(int timeout_ms, size_t& first_size, bool& first_key);
    int pull_sample(bool require_keyframe, int timeout_ms, h264_frame_t& frame);
    bool sink_idle();
    bool restart_pipeline();
    void apply_pending_bitrate();
    void capture_sprop();
    static GstPadProbeReturn on_encoder_input(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static gboolean on_bus(GstBus* bus, GstMessage* message, gpointer self);
    void send_keyframe_event();

    GstElement* pipeline_ = nullptr;  // owned: the encode pipeline ("mpp-h264-pipe")
    GstElement* capture_pipeline_ = nullptr;  // owned; MJPEG mode only
    GstElement* encoder_ = nullptr;   // borrowed from the pipeline
    GstElement* sink_ = nullptr;      // borrowed
    GstElement* camera_ = nullptr;    // borrowed ("vsrc")
    bool is_v4l2_ = false;
    bool is_mpp_ = false;
    guint bus_watch_ = 0;
    guint capture_bus_watch_ = 0;
    int capture_fps_ = 0;                   // MJPEG mode: the camera's rate
    std::unique_ptr<mjpeg_path_t> mjpeg_;  // MJPEG mode only
    std::thread decode_thread_;            // "mjpeg-decode"; joined by the destructor
    std::vector<uint8_t> au_;
    std::atomic<uint32_t> idr_count_{0};
    std::atomic<int> pending_bitrate_{0};
    int applied_bitrate_ = 0;
    std::atomic<bool> idr_requested_{false};
    std::atomic<bool> idr_event_sent_{false};
    std::atomic<int64_t> idr_event_us_{0};
    std::atomic<bool> needs_recover_{false};
    RecoverBackoff recover_backoff_;  // the puller's thread only
    std::mutex sprop_mutex_;
    std::string sprop_;  // guarded by sprop_mutex_
};

// The SPS and PPS of an Annex-B unit as "SPS,PPS" in base64 (trailing zero
// bytes of each unit dropped); "" unless both are present.
std::string h264_sprop_from_access_unit(const uint8_t* data, size_t size);
// Whether the unit holds an IDR slice before any non-IDR slice.
bool h264_access_unit_is_keyframe(const uint8_t* data, size_t size);

// The raw camera's stage between caps_in and the NV12 caps: videorate down
// to 24 fps, then, for a YUYV camera (`convert`), videoconvert to NV12.
std::string raw_rate_stage(bool convert);

// The encoder element of the pipeline: "mpph264enc" with the board's
// settings when that element exists and `allow_mpp` (never for the test
// pattern), else x264enc held to constrained baseline. Sets is_mpp.
std::string h264_encoder_stage(bool allow_mpp, bool& is_mpp);
// Applies a bitrate (clamped to 800000..3000000) to the encoder: bps,
// bps-min 60 % and bps-max 102 % capped at the maximum for mpph264enc,
// kbit/s for x264enc. Returns the value applied.
int h264_encoder_set_bitrate(GstElement* encoder, bool is_mpp, int bits_per_second);
