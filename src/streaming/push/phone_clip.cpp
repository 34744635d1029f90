/*
 * Classifies each data-channel message for a phone clip. The end marker flushes the buffer and
 * also ends dropping, binary chunks are appended within the 2 MiB bound, and everything else is
 * ignored.
 */
#include "streaming/push/phone_clip.h"

#include <cstring>
#include <utility>

namespace {
constexpr char kEof[] = "EOF";
constexpr size_t kEofBytes = 3;
}  // namespace

clip_feed_t PhoneClipBuffer::feed(const char* data, int size) {
    clip_feed_t out;
    if (data == nullptr) return out;
    const bool text = size < 0;
    // A text message is compared as a C string, while a binary marker must be exactly 3 bytes.
    const bool eof = text ? std::strcmp(data, kEof) == 0
                          : static_cast<size_t>(size) == kEofBytes && std::memcmp(data, kEof, kEofBytes) == 0;
    if (eof) {
        dropping_ = false;
        out.event = bytes_.empty() ? clip_event::eof_empty : clip_event::eof_clip;
        out.clip = std::exchange(bytes_, {});
        return out;
    }
    // This check runs after the marker test, so a dropped clip's own end marker still resets
    // dropping_.
    if (text || size == 0 || dropping_) return out;
    const size_t chunk = static_cast<size_t>(size);
    // With 2,097,000 bytes buffered, a 200-byte chunk gives 2,097,200, which is over 2,097,152, so
    // the overflow is reported.
    if (bytes_.size() + chunk > kPhoneClipMaxBytes) {
        out.event = clip_event::overflow;
        out.buffered = bytes_.size();
        out.chunk = chunk;
        bytes_ = {};
        dropping_ = true;
        return out;
    }
    bytes_.insert(bytes_.end(), data, data + chunk);
    out.event = clip_event::appended;
    return out;
}
