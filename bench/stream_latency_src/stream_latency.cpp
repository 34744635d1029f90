// Capture-to-RTP-out latency of the native push's video path at 1280x720,
// 24 fps: videotestsrc -> x264enc (the camera source's settings) -> appsink
// -> our FU-A packetizer -> our pacing queue (1431000 bit/s, 5 ms) -> out,
// against GStreamer's own rtph264pay on the same source and encoder in the
// same run. Capture time is when a frame leaves videotestsrc (a pad probe
// keyed by PTS); out is when the last packet of its access unit leaves the
// pacer (ours) or the payloader (reference). CPU is this process's user +
// system time over each phase, as percent of one core.
//
// Third, the MJPEG camera's path: videotestsrc ! jpegenc stands in for the
// camera, our decode thread turns its JPEGs into NV12 for the same encoder,
// and a frame is out when its access unit reaches the appsink (before
// packetizing, which the first phase measures).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "streaming/push/mjpeg_thread.h"
#include "streaming/rtc/h264_packetizer.h"
#include "streaming/rtc/pacing_handler.h"
#include "streaming/rtc/task_scheduler.h"

namespace {

const char* const kSource =
    "videotestsrc name=vsrc is-live=true pattern=ball ! video/x-raw,width=1280,height=720,framerate=24/1 "
    "! videoconvert ! video/x-raw,format=NV12 "
    "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=83333333 leaky=2 "
    "! x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=1060 key-int-max=72 byte-stream=true "
    "! video/x-h264,profile=constrained-baseline ";

// x264enc restamps its output, so frames are followed by order: the
// source's capture time by PTS up to the encoder's input, then a FIFO of the
// frames the encoder took (it emits one unit per frame, in order, with
// zerolatency).
struct Capture {
    std::mutex mutex;
    std::map<GstClockTime, int64_t> at_us;  // PTS -> monotonic µs when the frame left the source
    std::deque<int64_t> encoding;           // capture times of frames inside the encoder
};

GstPadProbeReturn on_frame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* capture = static_cast<Capture*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->at_us[GST_BUFFER_PTS(buffer)] = clock_get().monotonic_us();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_encoder_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* capture = static_cast<Capture*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(capture->mutex);
    auto it = capture->at_us.find(GST_BUFFER_PTS(buffer));
    capture->encoding.push_back(it != capture->at_us.end() ? it->second : 0);
    capture->at_us.erase(capture->at_us.begin(), it == capture->at_us.end() ? it : std::next(it));
    return GST_PAD_PROBE_OK;
}

// The last buffer of a frame: an access unit (ours) or an RTP packet with the marker bit.
bool is_frame_end(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    const bool rtp = map.size > 12 && map.data[0] == 0x80;
    const bool end = !rtp || (map.data[1] & 0x80) != 0;
    gst_buffer_unmap(buffer, &map);
    return end;
}

double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    std::vector<double> latency_ms;
    double cpu_percent = 0;
};

void report(const char* name, Result& r) {
    auto& v = r.latency_ms;
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        std::printf("%-28s no frames\n", name);
        return;
    }
    std::printf("%-28s frames %4zu  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  CPU %5.1f %%\n", name, v.size(),
                v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), r.cpu_percent);
}

// Runs `tail` after the shared source for `seconds`; `consume` gets each
// appsink sample with the capture map.
template <typename Consume>
Result run(const std::string& tail, int seconds, Consume consume) {
    Capture capture;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch((std::string(kSource) + tail).c_str(), &error);
    if (error != nullptr) {
        std::fprintf(stderr, "stream_latency: %s\n", error->message);
        std::exit(1);
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "vsrc");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_frame, &capture, nullptr);
    gst_object_unref(pad);
    gst_object_unref(src);
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    pad = gst_element_get_static_pad(enc, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_encoder_input, &capture, nullptr);
    gst_object_unref(pad);
    gst_object_unref(enc);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    Result result;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const double cpu0 = cpu_s();
    const int64_t start = clock_get().monotonic_us();
    const int64_t warmup_end = start + 1000000;  // the encoder's first second is not typical
    while (clock_get().monotonic_us() - start < int64_t{seconds} * 1000000) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
        if (sample == nullptr) continue;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        int64_t captured = 0;
        {
            // One sample per encoded frame (ours) or its marker packet (reference).
            std::lock_guard<std::mutex> lock(capture.mutex);
            if (!capture.encoding.empty() && is_frame_end(buffer)) {
                captured = capture.encoding.front();
                capture.encoding.pop_front();
            }
        }
        const double ms = consume(buffer, captured);
        if (ms >= 0 && captured > warmup_end) result.latency_ms.push_back(ms);
        gst_sample_unref(sample);
    }
    result.cpu_percent = (cpu_s() - cpu0) * 100.0 / seconds;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return result;
}

GstElement* launch_or_exit(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        std::fprintf(stderr, "stream_latency: %s\n", error->message);
        std::exit(1);
    }
    return pipeline;
}

struct MjpegResult {
    Result result;
    double decode_thread_cpu_percent = 0;
};

// Capture pipeline -> decode thread -> encode pipeline, as the camera source
// builds them for an MJPEG camera (without videorate: the stand-in already
// runs at 24 fps). Capture time is when jpegparse lets the JPEG out, where a
// real camera's frame would arrive; each frame is found again at the output
// by the capture key the decode thread puts on it.
MjpegResult run_mjpeg(int seconds) {
    Capture capture;
    GstElement* camera = launch_or_exit(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=1280,height=720,framerate=24/1 "
        "! jpegenc quality=85 ! jpegparse name=jp ! appsink name=mjpeg_sink sync=false max-buffers=2 drop=true");
    GstElement* encode = launch_or_exit(
        "appsrc name=rawsrc is-live=true format=time block=false max-buffers=2 leaky-type=downstream "
        "caps=video/x-raw,format=NV12,width=1280,height=720,framerate=24/1 "
        "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=83333333 leaky=2 "
        "! x264enc tune=zerolatency speed-preset=ultrafast bitrate=1060 key-int-max=72 byte-stream=true "
        "! video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 "
        "! video/x-h264,stream-format=byte-stream,alignment=au "
        "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=41666666 "
        "! appsink name=sink sync=false max-buffers=4 drop=false");
    GstElement* parser = gst_bin_get_by_name(GST_BIN(camera), "jp");
    GstPad* pad = gst_element_get_static_pad(parser, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_frame, &capture, nullptr);
    gst_object_unref(pad);
    gst_object_unref(parser);
    mjpeg_path_t path;
    path.jpeg_sink = gst_bin_get_by_name(GST_BIN(camera), "mjpeg_sink");
    path.raw_src = gst_bin_get_by_name(GST_BIN(encode), "rawsrc");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(encode), "sink");
    gst_element_set_state(encode, GST_STATE_PLAYING);
    gst_element_set_state(camera, GST_STATE_PLAYING);
    double thread_cpu_s = 0;
    std::thread decode([&] {
        mjpeg_decode_thread(path);
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        thread_cpu_s = t.tv_sec + t.tv_nsec / 1e9;
    });
    MjpegResult out;
    const double cpu0 = cpu_s();
    const int64_t start = clock_get().monotonic_us();
    while (clock_get().monotonic_us() - start < int64_t{seconds} * 1000000) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
        if (sample == nullptr) continue;
        const uint64_t key = mjpeg_frame_key(gst_sample_get_buffer(sample));
        const int64_t now = clock_get().monotonic_us();
        gst_sample_unref(sample);
        std::lock_guard<std::mutex> lock(capture.mutex);
        auto it = capture.at_us.find(key);
        if (it == capture.at_us.end()) continue;
        if (it->second > start + 1000000) out.result.latency_ms.push_back((now - it->second) / 1000.0);
        capture.at_us.erase(capture.at_us.begin(), std::next(it));
    }
    out.result.cpu_percent = (cpu_s() - cpu0) * 100.0 / seconds;
    path.decode_stop = true;
    gst_element_set_state(camera, GST_STATE_NULL);
    gst_element_set_state(encode, GST_STATE_NULL);
    decode.join();
    out.decode_thread_cpu_percent = thread_cpu_s * 100.0 / seconds;
    for (GstElement* e : {path.jpeg_sink, path.raw_src, sink, camera, encode}) gst_object_unref(e);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::printf("stream_latency: 1280x720 at 24 fps, x264enc ultrafast/zerolatency 1060 kbit/s, %d s per pipeline\n",
                seconds);

    // Ours: appsink -> packetizer -> pacer; the AU is out when its marker packet leaves the pacer.
    std::mutex out_mutex;
    std::vector<double> ours_ms;
    int64_t pending_capture = 0;
    h264_packetizer_init_t init;
    init.ssrc = 0x1234;
    init.payload_type = 102;
    H264Packetizer packetizer(init);
    auto pacer = std::make_shared<PacingHandler>(1431000.0, 5, rtc_task_scheduler(), [&](const RtpPacket& p) {
        if (((*p)[1] & 0x80) == 0) return;  // not the last packet of its access unit
        std::lock_guard<std::mutex> lock(out_mutex);
        if (pending_capture > 0) ours_ms.push_back((clock_get().monotonic_us() - pending_capture) / 1000.0);
        pending_capture = 0;
    });
    Result ours = run("! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au "
                      "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=41666666 "
                      "! appsink name=sink sync=false max-buffers=4 drop=false",
                      seconds, [&](GstBuffer* buffer, int64_t captured) {
                          GstMapInfo map;
                          if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return -1.0;
                          std::vector<RtpPacket> packets = packetizer.packetize(map.data, map.size, 0);
                          gst_buffer_unmap(buffer, &map);
                          {
                              std::lock_guard<std::mutex> lock(out_mutex);
                              pending_capture = captured;
                          }
                          pacer->outgoing(packets);
                          return -1.0;  // measured when the pacer lets the AU out
                      });
    {
        std::lock_guard<std::mutex> lock(out_mutex);
        ours.latency_ms = ours_ms;
        // Drop the warm-up second the same way as the reference (the first 24 frames).
        if (ours.latency_ms.size() > 24) ours.latency_ms.erase(ours.latency_ms.begin(), ours.latency_ms.begin() + 24);
    }

    // Reference: rtph264pay; the AU is out when the payloader pushes its marker packet.
    Result reference = run("! h264parse ! rtph264pay mtu=1062 config-interval=-1 pt=102 "
                           "! appsink name=sink sync=false max-buffers=64 drop=false",
                           seconds, [&](GstBuffer* buffer, int64_t captured) {
                               GstMapInfo map;
                               double ms = -1.0;
                               if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                                   if (map.size > 1 && (map.data[1] & 0x80) && captured > 0)
                                       ms = (clock_get().monotonic_us() - captured) / 1000.0;
                                   gst_buffer_unmap(buffer, &map);
                               }
                               return ms;
                           });
    MjpegResult mjpeg = run_mjpeg(seconds);
    report("ours (FU-A + pacing)", ours);
    report("reference (rtph264pay)", reference);
    report("MJPEG decode -> x264enc", mjpeg.result);
    std::printf("%-28s %5.1f %% of one core (of the MJPEG phase's CPU, which also pays for jpegenc)\n",
                "  decode thread", mjpeg.decode_thread_cpu_percent);
    const bool ok = !ours.latency_ms.empty() && ours.latency_ms[ours.latency_ms.size() / 2] <= 42.0;
    std::printf("goal p50 <= 42 ms (one frame): %s\n", ok ? "ok" : "over");
    const auto& m = mjpeg.result.latency_ms;
    std::printf("goal MJPEG p50 <= 42 ms (one frame): %s\n", !m.empty() && m[m.size() / 2] <= 42.0 ? "ok" : "over");
    return ours.latency_ms.empty() ? 1 : 0;
}
