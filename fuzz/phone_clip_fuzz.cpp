// The phone's data-channel messages as the clip buffer reads them: the input
// is split into messages at each 0xFF byte; a message starting with 'T' is
// text (the rest, up to a NUL), any other is binary (all of it). Clips of
// up to 2 MiB come out whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "streaming/push/phone_clip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PhoneClipBuffer buffer;
    std::vector<uint8_t> expected;  // what a clip ending now must hold
    bool dropping = false;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        const std::string msg(reinterpret_cast<const char*>(data) + start, i - start);
        start = i + 1;
        const bool text = !msg.empty() && msg[0] == 'T';
        const clip_feed_t out = text ? buffer.feed(msg.c_str() + 1, -1)
                                     : buffer.feed(msg.data(), static_cast<int>(msg.size()));
        if (buffer.size() > kPhoneClipMaxBytes) std::abort();
        const bool eof = text ? std::string(msg.c_str() + 1) == "EOF" : msg == "EOF";
        if (eof) {
            if (out.clip != expected) std::abort();
            if ((out.event == clip_event::eof_clip) == expected.empty()) std::abort();
            expected.clear();
            dropping = false;
        } else if (!text && !msg.empty() && !dropping) {
            if (expected.size() + msg.size() > kPhoneClipMaxBytes) {
                if (out.event != clip_event::overflow) std::abort();
                expected.clear();
                dropping = true;
            } else {
                expected.insert(expected.end(), msg.begin(), msg.end());
            }
        }
        if (buffer.size() != expected.size()) std::abort();
    }
    return 0;
}
