// Backend choice for the I2C bus.
#include "platform/i2c_bus.h"

#include "platform/i2c_bus_linux.h"
#include "platform/i2c_bus_sim.h"

std::unique_ptr<I2cBus> i2c_bus_open(const std::string& bus, const std::string& adc_path, std::string& error,
                                     const std::string& fault_path) {
    // Only the exact text "sim" picks the simulator, and that path leaves error untouched.
    if (bus == "sim") return std::make_unique<I2cBusSim>(adc_path, fault_path);
    // Any other value, empty included, is opened as a device path.
    return I2cBusLinux::open(bus, error);
}
