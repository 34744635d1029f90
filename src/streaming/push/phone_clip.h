// The phone's clips over the data channel: MP3 bytes in binary chunks, then
// an end-of-clip marker ("EOF" as a text message or as a 3-byte binary
// message). The buffer is bounded: a clip that would pass 2 MiB is dropped
// whole, since a cut MP3 would only play its beginning and memory must not
// grow with what a peer sends; the rest of a dropped clip is ignored up to
// its end marker, so its tail never plays as a clip of its own. Not thread-safe: the session keeps it under
// its state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kPhoneClipMaxBytes = 2097152;

enum class clip_event {
    ignored,     // other text, an empty binary message, or the rest of a dropped clip
    appended,    // a chunk was buffered
    overflow,    // the chunk would pass the bound: buffer and chunk dropped
    eof_empty,   // end of clip with nothing buffered
    eof_clip,    // end of clip: `clip` holds it and the buffer is empty
};

struct clip_feed_t {
    clip_event event = clip_event::ignored;
    size_t buffered = 0;  // overflow: the bytes that were buffered
    size_t chunk = 0;     // overflow: the chunk's size
    std::vector<uint8_t> clip;
};

class PhoneClipBuffer {
public:
    // One data-channel message: size < 0 is a NUL-terminated text message,
    // size >= 0 a binary one of that many bytes.
    clip_feed_t feed(const char* data, int size);
    void clear() {
        bytes_.clear();
        dropping_ = false;
    }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    bool dropping_ = false;  // a clip passed the bound: its chunks are ignored until its end marker
};
