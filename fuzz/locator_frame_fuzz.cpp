// The locator's frame reassembly: the first byte is a chunk length (1..64),
// the rest the byte stream from the line, fed in chunks of that length as
// successive reads would deliver it, and once more all at once.
// Checks: every frame starts with slave 1 and carries a good CRC; chunked
// and whole reads give the same frames (reassembly does not depend on where
// reads end) for streams within the pending bound; the bytes kept waiting
// stay within the bound; a report names a tag below 30.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "actuation/models/gps0403.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kPendingBound = 1024;

using Frames = std::vector<std::vector<uint8_t>>;

void check_frame(const std::vector<uint8_t>& f) {
    fuzzsupport::check(f.size() >= 5 && f[0] == 0x01, "frame header", std::to_string(f.size()));
    const uint16_t crc = modbus_crc16(f.data(), f.size() - 2);
    fuzzsupport::check(f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8), "frame CRC", "");
    locator_positions_t table;
    if (locator_apply_frame(table, f)) fuzzsupport::check(f[8] < kLocatorMaxTags, "tag index", std::to_string(f[8]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] % 64 + 1;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    locator_reassembly_t chunked;
    Frames by_chunks;
    for (size_t at = 0; at < length; at += chunk) {
        const size_t n = std::min(chunk, length - at);
        for (auto& f : locator_frames_feed(chunked, stream + at, n)) by_chunks.push_back(std::move(f));
        fuzzsupport::check(chunked.pending.size() <= kPendingBound, "pending bytes bounded",
                           std::to_string(chunked.pending.size()));
    }
    for (const auto& f : by_chunks) check_frame(f);

    locator_reassembly_t whole;
    const Frames at_once = locator_frames_feed(whole, stream, length);
    if (length <= kPendingBound)
        fuzzsupport::check(at_once == by_chunks, "chunked and whole reads differ",
                           std::to_string(at_once.size()) + " vs " + std::to_string(by_chunks.size()));
    return 0;
}
