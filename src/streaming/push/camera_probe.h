// Choosing the camera and its 720p capture mode. The decision is a pure
// function over the modes a device enumerates, so the table of cameras we
// have met is tested without hardware; the V4L2 enumeration and the device
// pick read the /dev and /sys paths of the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class frame_size_kind { discrete, continuous, stepwise };

struct frame_interval_t {
    uint32_t numerator = 0;
    uint32_t denominator = 0;
};

struct frame_size_t {
    frame_size_kind kind = frame_size_kind::discrete;
    uint32_t min_width = 0, max_width = 0, min_height = 0, max_height = 0;  // discrete: min == max
    std::vector<frame_interval_t> intervals;  // at 1280x720 (discrete values or the minimum)
};

struct camera_format_t {
    uint32_t fourcc = 0;
    std::vector<frame_size_t> sizes;
};

enum class capture_mode { none, raw_nv12, raw_yuyv, mjpeg_24, mjpeg_30 };

constexpr uint32_t fourcc_code(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
           (uint32_t(uint8_t(d)) << 24);
}
constexpr uint32_t kFourccNv12 = fourcc_code('N', 'V', '1', '2');
constexpr uint32_t kFourccYuyv = fourcc_code('Y', 'U', 'Y', 'V');
constexpr uint32_t kFourccMjpg = fourcc_code('M', 'J', 'P', 'G');

// Preference: raw (NV12 over YUYV) at >= 24 fps, MJPEG at exactly 24, MJPEG
// at >= 30; else none.
capture_mode choose_capture_mode(const std::vector<camera_format_t>& formats);

// What the device at `path` enumerates (VIDIOC_ENUM_FMT, _FRAMESIZES,
// _FRAMEINTERVALS at 1280x720); nullopt when it cannot be opened.
std::optional<std::vector<camera_format_t>> enumerate_camera(const std::string& path);

// Probe of one device with the log lines of the choice.
capture_mode probe_720p_capture_mode(const std::string& path);

// The first "/dev/videoN" (N 0..31, under the settings' /dev folder) that
// exists and whose sysfs device_caps is missing or announces capture; "" when
// there is none.
std::string pick_v4l2_capture_device();
