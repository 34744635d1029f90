// Backend choice by name and the process-wide board.
#include "platform/board_io.h"

#include <gtest/gtest.h>

#include "platform/board_io_sim.h"
#include "support/test_support.h"

namespace {

using testsupport::TempDir;

// The library name is process-wide: put the real one back after each test.
class BoardIoCreate : public ::testing::Test {
protected:
    // The library name set through board_io_set_library_name outlives a test, so every test leaves
    // it at "libwiringPi.so" for the tests that follow.
    void TearDown() override { board_io_set_library_name("libwiringPi.so"); }
    TempDir dir_;
};

TEST_F(BoardIoCreate, ChoosesTheBackendByNameAndLibraryPresence) {
    struct Case {
        const char* backend;
        std::string library;
        const char* chosen;  // nullptr: creation fails
        std::string error_names;
    };
    // A path inside the fresh, empty temporary directory, so no library exists there: "auto" then
    // falls back to the simulator, and an explicit "wiringpi" fails with an error that names this
    // path.
    const std::string absent = dir_ / "libwiringPi.so";
    // The error is searched with find for error_names, so each failing case gives the part its
    // message must contain: the missing path, the missing symbol, the unknown backend name, or
    // "''" for an empty name.
    const std::vector<Case> cases = {
        {"auto", FAKE_WIRINGPI_PATH, "wiringpi", ""},
        {"auto", absent, "sim", ""},
        {"wiringpi", FAKE_WIRINGPI_PATH, "wiringpi", ""},
        {"wiringpi", absent, nullptr, absent},
        {"wiringpi", FAKE_WIRINGPI_PARTIAL_PATH, nullptr, "softPwmWrite"},
        {"sim", FAKE_WIRINGPI_PATH, "sim", ""},
        {"gpio-x", FAKE_WIRINGPI_PATH, nullptr, "gpio-x"},
        {"", absent, nullptr, "''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + " with " + c.library);
        board_io_set_library_name(c.library);
        std::string error;
        std::string warning;
        // The trace and input paths are empty because these cases check only which backend is
        // chosen.
        auto io = board_io_create(c.backend, "", "", error, warning);
        if (c.chosen == nullptr) {
            EXPECT_EQ(io, nullptr);
            EXPECT_NE(error.find(c.error_names), std::string::npos) << error;
        } else {
            ASSERT_NE(io, nullptr) << error;
            EXPECT_STREQ(io->backend_name(), c.chosen);
        }
    }
}

TEST_F(BoardIoCreate, AutoWithoutTheLibraryWarnsAndSimulatesWithTheGivenFiles) {
    const std::string absent = dir_ / "libwiringPi.so";
    board_io_set_library_name(absent);
    // The inputs file sets pin 4 to level 0, and the simulated read below must return that level.
    testsupport::write_file(dir_ / "inputs", "4 0\n");
    std::string error;
    std::string warning;
    auto io = board_io_create("auto", dir_ / "trace.jsonl", dir_ / "inputs", error, warning);
    ASSERT_NE(io, nullptr) << error;
    EXPECT_STREQ(io->backend_name(), "sim");
    // The fallback is not silent: the warning names the library path that could not be found.
    EXPECT_NE(warning.find(absent), std::string::npos) << warning;

    EXPECT_EQ(io->digitalRead(4), 0);
    std::vector<std::string> trace = testsupport::read_lines(dir_ / "trace.jsonl");
    // Only the one read appears in the trace, so creating the backend writes no trace line.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_NE(trace[0].find("\"op\":\"digitalRead\""), std::string::npos) << trace[0];
}

TEST(BoardInstall, BoardIsTheLastInstalledBackend) {
    auto first = std::make_unique<BoardIoSim>("", "");
    auto second = std::make_unique<BoardIoSim>("", "");
    // The raw pointers are kept before the moves so the installed backend can still be identified
    // after board_install takes ownership.
    BoardIoSim* first_raw = first.get();
    BoardIoSim* second_raw = second.get();
    board_install(std::move(first));
    EXPECT_TRUE(board_installed());
    EXPECT_EQ(&board_backend(), first_raw);
    // Installing again replaces the first backend, and board() forwards to whichever backend is
    // current, so this write lands in the second simulator.
    board_install(std::move(second));
    EXPECT_EQ(&board_backend(), second_raw);
    board().digitalWrite(3, 1);
    EXPECT_EQ(second_raw->level(3), 1);
    // Installing nullptr removes the board, and board_installed then reports false.
    board_install(nullptr);
    EXPECT_FALSE(board_installed());
}

}  // namespace
