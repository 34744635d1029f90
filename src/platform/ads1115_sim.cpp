#include "platform/ads1115_sim.h"

#include <cmath>

namespace {

constexpr uint16_t kStartBit = 0x8000;       // OS: start a conversion / not converting
constexpr uint16_t kSingleShotBit = 0x0100;  // MODE: 1 single-shot, 0 continuous
constexpr int kMuxShift = 12;
constexpr int kPgaShift = 9;
constexpr int kGround = -1;

// Full scale in volts for each PGA setting (the last three are all ±0.256 V).
constexpr double kFullScaleV[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};

// Inputs measured for each MUX setting: positive, negative (kGround = GND).
struct MuxInputs {
    int positive;
    int negative;
};
constexpr MuxInputs kMux[8] = {{0, 1}, {0, 3}, {1, 3}, {2, 3}, {0, kGround}, {1, kGround}, {2, kGround}, {3, kGround}};

}  // namespace

int16_t Ads1115Sim::code_for(double volts, double full_scale_v) {
    const double code = std::round(volts * 32768.0 / full_scale_v);
    if (!(code > -32768.0)) return -32768;  // NaN reads as the bottom of the range
    if (code > 32767.0) return 32767;
    return static_cast<int16_t>(code);
}

int16_t Ads1115Sim::convert(const Inputs& inputs) const {
    const MuxInputs mux = kMux[(config_ >> kMuxShift) & 7];
    const double negative = mux.negative == kGround ? 0.0 : inputs[mux.negative];
    return code_for(inputs[mux.positive] - negative, kFullScaleV[(config_ >> kPgaShift) & 7]);
}

void Ads1115Sim::write_register(uint8_t reg, uint16_t value, const Inputs& inputs) {
    switch (reg) {
        case kConfig:
            config_ = value;
            if ((value & kStartBit) != 0 && (value & kSingleShotBit) != 0) conversion_ = convert(inputs);
            break;
        case kLowThreshold: low_threshold_ = value; break;
        case kHighThreshold: high_threshold_ = value; break;
        default: break;  // the conversion register is read-only
    }
}

size_t Ads1115Sim::write(const uint8_t* data, size_t count, const Inputs& inputs) {
    if (count == 0) return 0;
    pointer_ = data[0] & 3;
    // A pointer byte alone only selects what the next read returns.
    if (count >= 3) write_register(pointer_, static_cast<uint16_t>(data[1] << 8 | data[2]), inputs);
    return count;
}

uint16_t Ads1115Sim::register_value(const Inputs& inputs) const {
    switch (pointer_) {
        case kConversion:
            // Continuous mode converts all the time: a read sees the input as it is now.
            if ((config_ & kSingleShotBit) == 0) return static_cast<uint16_t>(convert(inputs));
            return static_cast<uint16_t>(conversion_);
        case kConfig: return config_ | kStartBit;  // conversions are instant: never busy
        case kLowThreshold: return low_threshold_;
        default: return high_threshold_;
    }
}

size_t Ads1115Sim::read(uint8_t* data, size_t count, const Inputs& inputs) {
    const uint16_t value = register_value(inputs);
    for (size_t i = 0; i < count; ++i) {
        data[i] = i == 0 ? static_cast<uint8_t>(value >> 8) : i == 1 ? static_cast<uint8_t>(value & 0xFF) : 0xFF;
    }
    return count;
}
