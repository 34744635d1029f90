/*
 * Builds the gst-launch-1.0 argument list that plays an MP3 file on an ALSA device: a chain of
 * elements separated by "!" arguments, with an optional gain stage.
 */
#include "core/mp3_pipeline.h"

#include <cstdio>

std::vector<std::string> gst_mp3_file_argv(const std::string& path, const std::string& device,
                                           std::optional<double> volume) {
    std::vector<std::string> argv = {"gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "mpegaudioparse",
                                     "!", "mpg123audiodec", "!", "audioconvert", "!"};
    if (volume) {
        char text[32];
        // Three decimals: a volume of 0.5 becomes volume=0.500.
        std::snprintf(text, sizeof text, "%.3f", *volume);
        argv.insert(argv.end(), {"volume", std::string("volume=") + text, "!"});
    }
    argv.insert(argv.end(), {"audioresample", "!", "audio/x-raw,channels=2", "!", "alsasink", "device=" + device,
                             "sync=true"});
    return argv;
}
