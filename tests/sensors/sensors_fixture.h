// A board root for the sensor tests: logger open, fake programs on PATH, the
// boot environment file at its board path, and the bus closed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/mylog.h"
#include "sensors/hardware_iic.h"
#include "support/test_support.h"

class SensorsFixture : public ::testing::Test {
protected:
    // The simulated bus, its voltages from adc_path().
    void SetUp() override {
        Settings s;
        s.i2c_bus = "sim";
        s.board_adc = adc_path();
        ASSERT_EQ(root_.open(s), 0);
    }
    void TearDown() override { hardware_iic_close(); }

    // Points the i2c_bus setting elsewhere, the rest unchanged.
    static void use_bus(const std::string& bus) {
        Settings s = settings();
        s.i2c_bus = bus;
        settings_replace(s);
    }

    std::string boot_file() const { return root_.root() / "boot/orangepiEnv.txt"; }
    std::string adc_path() const { return root_.scratch() / "adc"; }
    void write_boot_file(const std::string& content, unsigned mode = 0) const {
        testsupport::write_file(boot_file(), content, mode);
    }
    // The fake programs run with "reboot" among their arguments (the
    // logger's own sudo calls left out).
    std::vector<std::vector<std::string>> reboot_runs() const {
        std::vector<std::vector<std::string>> runs;
        for (auto& call : root_.fake_calls()) {
            if (std::find(call.begin(), call.end(), "reboot") != call.end()) runs.push_back(call);
        }
        return runs;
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
