/*
 * Finds a V4L2 capture device and decides how to get 1280x720 from it. enumerate_camera lists each
 * single-plane capture format's frame sizes and, for sizes that can hold 720p, the frame intervals
 * at exactly 720p. choose_capture_mode ranks what was found: NV12 at 24 fps or more, then YUYV at
 * 24 or more, then MJPEG at exactly 24, then MJPEG at 30 or more, else none.
 * probe_720p_capture_mode chains the two and logs the choice. pick_v4l2_capture_device works on
 * its own, scanning device nodes.
 */
#include "streaming/push/camera_probe.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/handles.h"
#include "core/mylog.h"
#include "core/settings.h"

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kTargetFps = 24;
constexpr uint32_t kMjpegFastFps = 30;
constexpr int kMaxVideoDevices = 32;
// These match the V4L2 capability flags for single- and multi-planar capture, tested against the
// sysfs device_caps value.
constexpr unsigned long kCapVideoCapture = 0x1;
constexpr unsigned long kCapVideoCaptureMplane = 0x1000;

// Stepwise and continuous sizes only need their range to cover 720p. A discrete size has min equal
// to max, so it must be exactly 1280x720.
bool fits_720p(const frame_size_t& s) {
    return s.min_width <= kWidth && kWidth <= s.max_width && s.min_height <= kHeight && kHeight <= s.max_height &&
           (s.kind != frame_size_kind::discrete || (s.min_width == kWidth && s.min_height == kHeight));
}

// An ioctl interrupted by a signal is retried, so EINTR never ends an enumeration early.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Enumeration stops at the first failing index. A stepwise or continuous interval adds only its
// minimum interval, which is the highest frame rate.
std::vector<frame_interval_t> enumerate_intervals(int fd, uint32_t fourcc) {
    std::vector<frame_interval_t> out;
    for (uint32_t i = 0;; ++i) {
        v4l2_frmivalenum ival{};
        ival.index = i;
        ival.pixel_format = fourcc;
        ival.width = kWidth;
        ival.height = kHeight;
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            out.push_back({ival.discrete.numerator, ival.discrete.denominator});
        } else {
            out.push_back({ival.stepwise.min.numerator, ival.stepwise.min.denominator});
            break;  // one entry describes the whole range
        }
    }
    return out;
}

std::string dev_path(int n) { return board_path(settings().video_dev_dir + "/video" + std::to_string(n)); }

}  // namespace

capture_mode choose_capture_mode(const std::vector<camera_format_t>& formats) {
    bool nv12 = false, yuyv = false, mjpeg24 = false, mjpeg30 = false;
    for (const camera_format_t& f : formats) {
        for (const frame_size_t& s : f.sizes) {
            if (!fits_720p(s)) continue;
            for (const frame_interval_t& i : s.intervals) {
                if (i.numerator == 0 || i.denominator == 0) continue;
                // Integer division truncates: 1/30 gives 30, but 1001/30000 gives 29. A 23.976 fps
                // mode therefore counts as 23 and misses the 24 fps test.
                const uint32_t fps = i.denominator / i.numerator;
                if (f.fourcc == kFourccNv12 && fps >= kTargetFps) nv12 = true;
                if (f.fourcc == kFourccYuyv && fps >= kTargetFps) yuyv = true;
                // MJPEG must be exactly 24 fps to go direct; 30 fps or more is taken only as a
                // fallback that the log shows being reduced to 24.
                if (f.fourcc == kFourccMjpg && fps == kTargetFps) mjpeg24 = true;
                if (f.fourcc == kFourccMjpg && fps >= kMjpegFastFps) mjpeg30 = true;
            }
        }
    }
    // The first match in this order wins, whatever order the driver listed the formats in.
    if (nv12) return capture_mode::raw_nv12;
    if (yuyv) return capture_mode::raw_yuyv;
    if (mjpeg24) return capture_mode::mjpeg_24;
    if (mjpeg30) return capture_mode::mjpeg_30;
    return capture_mode::none;
}

// Returns nullopt only when the node cannot be opened. A device with no formats gives an empty
// list, which choose_capture_mode turns into none.
std::optional<std::vector<camera_format_t>> enumerate_camera(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::vector<camera_format_t> formats;
    for (uint32_t fi = 0;; ++fi) {
        v4l2_fmtdesc desc{};
        desc.index = fi;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) != 0) break;
        camera_format_t format;
        format.fourcc = desc.pixelformat;
        for (uint32_t si = 0;; ++si) {
            v4l2_frmsizeenum size{};
            size.index = si;
            size.pixel_format = desc.pixelformat;
            if (xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
            frame_size_t s;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                s.min_width = s.max_width = size.discrete.width;
                s.min_height = s.max_height = size.discrete.height;
            } else {
                s.kind = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? frame_size_kind::continuous
                                                                    : frame_size_kind::stepwise;
                s.min_width = size.stepwise.min_width;
                s.max_width = size.stepwise.max_width;
                s.min_height = size.stepwise.min_height;
                s.max_height = size.stepwise.max_height;
            }
            // Intervals are fetched only for sizes that fit, so other sizes keep an empty list and
            // are skipped by the ranking.
            if (fits_720p(s)) s.intervals = enumerate_intervals(fd.get(), desc.pixelformat);
            format.sizes.push_back(std::move(s));
            // A non-discrete entry describes the whole size range, so no further indices are asked
            // for.
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        }
        formats.push_back(std::move(format));
    }
    return formats;
}

capture_mode probe_720p_capture_mode(const std::string& path) {
    const auto formats = enumerate_camera(path);
    // An open failure is treated like a device with no usable mode and is logged as such.
    const capture_mode mode = formats ? choose_capture_mode(*formats) : capture_mode::none;
    switch (mode) {
        case capture_mode::raw_nv12:
        case capture_mode::raw_yuyv:
            my_zlog_info("mpp_h264_source: %s supports 720p raw >=%dfps, use NV12/YUYV direct", path.c_str(),
                         static_cast<int>(kTargetFps));
            break;
        case capture_mode::mjpeg_24:
            my_zlog_info("mpp_h264_source: %s supports 720p MJPEG@%dfps direct", path.c_str(),
                         static_cast<int>(kTargetFps));
            break;
        case capture_mode::mjpeg_30:
            my_zlog_info("mpp_h264_source: %s 720p MJPEG@30fps -> libjpeg-turbo -> videorate@%dfps", path.c_str(),
                         static_cast<int>(kTargetFps));
            break;
        case capture_mode::none:
            my_zlog_warn("mpp_h264_source: %s has no suitable 720p capture mode", path.c_str());
            break;
    }
    return mode;
}

// Tries video0 through video31 under the configured directory. A node without a sysfs device_caps
// file is taken as it is. An unreadable or empty file skips the node. Base 0 accepts a "0x" hex
// value. Returns "" when nothing qualifies.
std::string pick_v4l2_capture_device() {
    for (int n = 0; n < kMaxVideoDevices; ++n) {
        const std::string dev = dev_path(n);
        if (::access(dev.c_str(), F_OK) != 0) continue;
        const std::string caps_path =
            board_path(settings().video_sys_dir + "/video" + std::to_string(n) + "/device_caps");
        if (::access(caps_path.c_str(), F_OK) != 0) return dev;
        std::ifstream in(caps_path);
        std::string text;
        if (!in || !std::getline(in, text)) continue;
        const unsigned long caps = std::strtoul(text.c_str(), nullptr, 0);
        if (caps & (kCapVideoCapture | kCapVideoCaptureMplane)) return dev;
    }
    return "";
}
