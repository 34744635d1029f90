#include "platform/i2c_bus_sim.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

// 7-bit addressing: the kernel refuses larger addresses without the 10-bit flag.
constexpr int kMaxSevenBitAddress = 0x7F;

// "CHANNEL VOLTS" lines; anything else, and channels outside 0..3, are skipped.
Ads1115Sim::Inputs parse_inputs(const std::string& path) {
    Ads1115Sim::Inputs volts{};
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int channel = -1;
        double value = 0.0;
        if (fields >> channel >> value && channel >= 0 && channel < static_cast<int>(volts.size())) {
            volts[static_cast<size_t>(channel)] = value;
        }
    }
    return volts;
}

}  // namespace

int I2cBusSim::set_slave(uint8_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++slave_requests_;
    if (address > kMaxSevenBitAddress) {
        errno = EINVAL;
        return -1;
    }
    // As with i2c-dev, choosing an address never touches the bus: an absent
    // device shows up only at the first transfer.
    address_ = address;
    return 0;
}

bool I2cBusSim::converter_answers() const {
    if (address_ != kSimAds1115Address) {
        errno = ENXIO;  // no acknowledge from the address
        return false;
    }
    // Looked at on every transfer, so a test can start and end the fault.
    if (!fault_path_.empty() && access(fault_path_.c_str(), F_OK) == 0) {
        errno = EIO;
        return false;
    }
    return true;
}

// Stat on every converter transfer: the file may be rewritten at any time.
const Ads1115Sim::Inputs& I2cBusSim::current_inputs() {
    if (adc_path_.empty()) return inputs_;
    const FileStamp stamp = file_stamp_of(adc_path_);
    if (stamp != adc_stamp_) {
        adc_stamp_ = stamp;
        inputs_ = parse_inputs(adc_path_);
    }
    return inputs_;
}

ssize_t I2cBusSim::write_bytes(const uint8_t* data, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!converter_answers()) return -1;
    return static_cast<ssize_t>(converter_.write(data, count, current_inputs()));
}

ssize_t I2cBusSim::read_bytes(uint8_t* data, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!converter_answers()) return -1;
    return static_cast<ssize_t>(converter_.read(data, count, current_inputs()));
}

int I2cBusSim::slave_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slave_requests_;
}
