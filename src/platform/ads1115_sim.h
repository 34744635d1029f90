// Register-level model of the TI ADS1115 converter as the simulated I2C bus
// presents it: a pointer register chooses one of four 16-bit registers
// (conversion, config, low and high threshold); a config write with the
// start bit set converts the multiplexer's input at the programmed full
// scale. Conversions are instant, so the config register always reads back
// "not converting". Not locked: the bus that owns it serialises access.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

class Ads1115Sim {
public:
    // Input voltages of AIN0..AIN3, in volts.
    using Inputs = std::array<double, 4>;

    // One bus write: the pointer byte, then (for a register write) the value
    // most significant byte first. Returns the bytes accepted (all of them).
    size_t write(const uint8_t* data, size_t count, const Inputs& inputs);
    // One bus read of the register the pointer selects, most significant
    // byte first; bytes past the register read 0xFF (nothing drives the
    // pulled-up line). Returns count.
    size_t read(uint8_t* data, size_t count, const Inputs& inputs);

    // Output code for a voltage at a full scale of ±full_scale_v: rounded,
    // clamped to the 16-bit range as the converter saturates.
    static int16_t code_for(double volts, double full_scale_v);

private:
    enum Register : uint8_t { kConversion = 0, kConfig = 1, kLowThreshold = 2, kHighThreshold = 3 };

    void write_register(uint8_t reg, uint16_t value, const Inputs& inputs);
    uint16_t register_value(const Inputs& inputs) const;
    int16_t convert(const Inputs& inputs) const;

    uint8_t pointer_ = kConversion;
    uint16_t config_ = 0x8583;         // power-on default
    int16_t conversion_ = 0;
    uint16_t low_threshold_ = 0x8000;
    uint16_t high_threshold_ = 0x7FFF;
};
