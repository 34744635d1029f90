// Model 403, the positioning tag reader: polled over Modbus RTU on a
// 115200-baud line, its tag positions published on "positioning/<number>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF); sent low
// byte first.
uint16_t modbus_crc16(const uint8_t* data, size_t count);

// Frames are cut out of the byte stream by header (slave 1), length (fixed
// for a write reply, the byte count otherwise) and CRC: a read of 10 ms may
// hold half a frame or two. Bytes that cannot start a good frame are dropped
// one at a time until one does.
struct locator_reassembly_t {
    std::vector<uint8_t> pending;
};
// Adds `count` bytes and returns the complete frames with a good CRC.
std::vector<std::vector<uint8_t>> locator_frames_feed(locator_reassembly_t& r, const uint8_t* data, size_t count);

constexpr int kLocatorMaxTags = 30;
struct locator_tag_t {
    int id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
};
struct locator_positions_t {
    locator_tag_t tags[kLocatorMaxTags];
};
// A position report (more than 16 bytes, byte 10 is 1) updates its tag;
// tags above 29 and other frames change nothing. True when a tag changed.
bool locator_apply_frame(locator_positions_t& table, const std::vector<uint8_t>& frame);
// Publishes every tag whose x is not 0 on `topic`; the number published.
int locator_publish(const locator_positions_t& table, const std::string& topic);

// The start and stop frames of continuous output.
std::vector<uint8_t> locator_start_frame();
std::vector<uint8_t> locator_stop_frame();
