// Simulated I2C bus carrying one ADS1115 converter at kSimAds1115Address.
// The converter's input voltages come from a file of "CHANNEL VOLTS" lines
// that is re-read whenever it changes, so a test or scenario can move the
// turret or drop the supply while the agent runs. Transfers to any other
// address fail as on a real bus where nobody acknowledges. While the fault
// file exists every transfer fails with EIO, as on a bus whose converter has
// stopped answering (tests only).
#pragma once

#include <mutex>
#include <utility>
#include <string>

#include "platform/ads1115_sim.h"
#include "platform/file_stamp.h"
#include "platform/i2c_bus.h"

class I2cBusSim final : public I2cBus {
public:
    // adc_path "" makes every channel read 0 V; fault_path "" never fails.
    explicit I2cBusSim(std::string adc_path, std::string fault_path = {})
        : adc_path_(std::move(adc_path)), fault_path_(std::move(fault_path)) {}

    int set_slave(uint8_t address) override;
    ssize_t write_bytes(const uint8_t* data, size_t count) override;
    ssize_t read_bytes(uint8_t* data, size_t count) override;
    int slave_requests() const override;

private:
    // False with errno ENXIO unless the converter is the selected peer, or
    // with EIO while the fault file exists.
    bool converter_answers() const;
    const Ads1115Sim::Inputs& current_inputs();

    // A device model: callers on several threads see one bus, as on the board.
    mutable std::mutex mutex_;  // guards every field below
    std::string adc_path_;
    std::string fault_path_;
    FileStamp adc_stamp_;
    Ads1115Sim::Inputs inputs_{};
    Ads1115Sim converter_;
    int address_ = -1;  // -1: no I2C_SLAVE request yet
    int slave_requests_ = 0;
};
