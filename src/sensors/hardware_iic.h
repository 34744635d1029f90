// The board's I2C bus and its ADS1115 converter: the boot-environment overlay
// that makes the bus exist, the bus itself (opened at start-up, closed only by
// the stop path), the register transfers and the converter readings of supply
// voltage (channel 0), current sense (1) and turret potentiometer (2).
#pragma once

#include <cstddef>
#include <cstdint>

// Start-up step: overlay check (edit + reboot request when it was missing:
// returns 1), then opens the bus of the i2c_bus setting; 0 bus open, 1 failure.
int hardware_iic_init();
// Overlay check and edit of the boot environment file under root_dir:
// 10 present (file unchanged), 0 file changed (backup kept), 1 error.
int hardware_iic_config();
// Board path of the boot environment file; valid until this thread calls again.
const char* hardware_iic_boot_file();

// Selects the slave address (no request when it is already the current one);
// 0, or 1 when the bus is closed or the request fails.
int set_hardware_iic(uint8_t address);
// One write of the register byte followed by the data; 0 or 1.
int hardware_iic_write(uint8_t address, uint8_t reg, const uint8_t* data, size_t count);
// Writes the register byte, then reads count bytes in one read; 0 or 1.
int hardware_iic_read(uint8_t address, uint8_t reg, uint8_t* data, size_t count);

// Volts at the channel's input (single precision); -1 for a channel outside
// 0..3; 0 when the result cannot be read. One reading holds the converter
// lock (configuration write, 10 ms wait, result read); waiting readers are
// served in arrival order.
float ads1115_read_channel(int channel);
// Volts for a conversion result at the ±6.144 V full scale the readings use.
float ads1115_volts_from_raw(int16_t raw);

// Number of slave-address requests the open bus has received (0 when closed).
int hardware_iic_slave_requests();
// Closes the bus and forgets the remembered address (the stop path and tests).
void hardware_iic_close();
