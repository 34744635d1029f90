// The locator's Modbus RTU frames: CRC, reassembly from the byte stream,
// position reports and their publication.
#include <array>

#include "actuation/models/gps0403.h"
#include "core/json.h"
#include "core/publish.h"

namespace {

constexpr uint8_t kSlave = 0x01;
constexpr uint8_t kWriteMultiple = 0x10;
constexpr uint16_t kOutputRegister = 0x003B;
constexpr uint16_t kOutputStart = 0x0004;
constexpr uint16_t kOutputStop = 0x0000;
// A write reply: slave, function, register (2), count (2), CRC (2).
constexpr size_t kWriteReplyBytes = 8;
// Slave, function, byte count, then the data and the CRC.
constexpr size_t kHeaderBytes = 3;
constexpr size_t kCrcBytes = 2;
// More than this many bytes unparsed is noise, not a frame in progress.
constexpr size_t kMaxPendingBytes = 1024;

// Report layout (bytes of the whole frame).
constexpr size_t kMinReportBytes = 17;
constexpr size_t kTagByte = 8;
constexpr size_t kValidByte = 10;
constexpr size_t kXByte = 13;
constexpr size_t kYByte = 15;

std::vector<uint8_t> with_crc(std::vector<uint8_t> frame) {
    const uint16_t crc = modbus_crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::vector<uint8_t> output_frame(uint16_t value) {
    return with_crc({kSlave, kWriteMultiple, kOutputRegister >> 8, kOutputRegister & 0xFF, 0x00, 0x01, 0x02,
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)});
}

// The length of the frame starting at `p` (at least kHeaderBytes there),
// or 0 when these bytes cannot start one.
size_t frame_length(const uint8_t* p) {
    if (p[0] != kSlave) return 0;
    if (p[1] == kWriteMultiple) return kWriteReplyBytes;
    if ((p[1] & 0x80) != 0) return kHeaderBytes + kCrcBytes;  // exception reply: code, CRC
    return kHeaderBytes + p[2] + kCrcBytes;
}

bool crc_good(const uint8_t* p, size_t length) {
    const uint16_t crc = modbus_crc16(p, length - kCrcBytes);
    return p[length - 2] == (crc & 0xFF) && p[length - 1] == (crc >> 8);
}

uint16_t big_endian(const std::vector<uint8_t>& f, size_t at) {
    return static_cast<uint16_t>((f[at] << 8) | f[at + 1]);
}

}  // namespace

uint16_t modbus_crc16(const uint8_t* data, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::vector<std::vector<uint8_t>> locator_frames_feed(locator_reassembly_t& r, const uint8_t* data, size_t count) {
    r.pending.insert(r.pending.end(), data, data + count);
    if (r.pending.size() > kMaxPendingBytes)
        r.pending.erase(r.pending.begin(), r.pending.end() - static_cast<long>(kMaxPendingBytes));
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (r.pending.size() - at >= kHeaderBytes) {
        const uint8_t* p = r.pending.data() + at;
        const size_t length = frame_length(p);
        if (length == 0) {
            ++at;
            continue;
        }
        if (r.pending.size() - at < length) break;  // the rest comes with the next read
        if (!crc_good(p, length)) {
            ++at;  // a false header, or a damaged frame: look for the next one
            continue;
        }
        frames.emplace_back(p, p + length);
        at += length;
    }
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<long>(at));
    return frames;
}

bool locator_apply_frame(locator_positions_t& table, const std::vector<uint8_t>& frame) {
    if (frame.size() < kMinReportBytes || frame[kValidByte] != 1) return false;
    const unsigned tag = frame[kTagByte];
    if (tag >= kLocatorMaxTags) return false;
    locator_tag_t& t = table.tags[tag];
    t.id = static_cast<int>(tag);
    t.x = big_endian(frame, kXByte);
    t.y = big_endian(frame, kYByte);
    return true;
}

int locator_publish(const locator_positions_t& table, const std::string& topic) {
    int published = 0;
    for (const locator_tag_t& tag : table.tags) {
        if (tag.x == 0) continue;
        JsonPtr doc(cJSON_CreateObject());
        cJSON* body = cJSON_AddObjectToObject(doc.get(), "body");
        cJSON_AddNumberToObject(body, "id", tag.id);
        cJSON_AddNumberToObject(body, "resX", tag.x);
        cJSON_AddNumberToObject(body, "resY", tag.y);
        cJSON* head = cJSON_AddObjectToObject(doc.get(), "head");
        cJSON_AddNumberToObject(head, "message_type", 1);
        publish_to_all(topic.c_str(), json_print(doc.get()).c_str(), 0);
        ++published;
    }
    return published;
}

std::vector<uint8_t> locator_start_frame() { return output_frame(kOutputStart); }
std::vector<uint8_t> locator_stop_frame() { return output_frame(kOutputStop); }
