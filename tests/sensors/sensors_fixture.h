// A board root for the sensor tests: logger open, fake programs on PATH, the
// boot environment file at its board path, and the bus closed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/mylog.h"
#include "sensors/hardware_iic.h"
#include "support/test_support.h"

class SensorsFixture : public ::testing::Test {
protected:
    void SetUp() override { open_root({}); }
    void TearDown() override { hardware_iic_close(); }

    void open_root(Settings s) { ASSERT_EQ(root_.open(s), 0); }
    // Settings of the simulated bus whose voltages come from adc_path().
    Settings sim_settings() const {
        Settings s;
        s.i2c_bus = "sim";
        s.board_adc = adc_path();
        return s;
    }

    std::string boot_file() const { return root_.root() / "boot/orangepiEnv.txt"; }
    std::string adc_path() const { return root_.scratch() / "adc"; }
    void write_boot_file(const std::string& content, unsigned mode = 0) const {
        testsupport::write_file(boot_file(), content, mode);
    }
    std::string log_text() const { return testsupport::read_file(mylog_file_path()); }
    // Names of the files beside the boot file.
    std::set<std::string> boot_dir_names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_.root() / "boot")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    testsupport::LoggedBoardRoot root_;
};
