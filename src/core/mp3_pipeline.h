// The one GStreamer command line that plays an MP3 file on an ALSA device:
// an explicit parser and decoder (never playbin, which would pick a demuxer
// and decoder for whatever the bytes claim to be), stereo resampled output,
// played in real time. Shared by the voice players and the live stream's
// phone clips, which both run it through the command runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

// gst-launch-1.0 arguments for `path` on `device`; with a volume, a volume
// element (gain, 0..2 as the caller clamped it) sits after the converter.
std::vector<std::string> gst_mp3_file_argv(const std::string& path, const std::string& device,
                                           std::optional<double> volume = std::nullopt);
