// The dlopen backend against a stand-in library that records its calls.
#include "platform/board_io_wiringpi.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(BoardIoWiringPi, ForwardsEachCallWithItsArgumentsAndResult) {
    TempDir dir;
    // Each call into the library at FAKE_WIRINGPI_PATH now appends one line to dir/calls.
    ScopedEnv log("FAKE_WIRINGPI_LOG", (dir / "calls").c_str());
    std::string error;
    auto io = BoardIoWiringPi::load(FAKE_WIRINGPI_PATH, error);
    ASSERT_NE(io, nullptr) << error;
    EXPECT_STREQ(io->backend_name(), "wiringpi");

    EXPECT_EQ(io->wiringPiSetup(), 0);
    // The log shows how the named constants travel as plain ints: PIN_MODE_OUTPUT arrives as 1,
    // PIN_PUD_UP as 2 and PIN_EDGE_RISING as 2.
    io->pinMode(3, PIN_MODE_OUTPUT);
    io->pullUpDnControl(5, PIN_PUD_UP);
    io->digitalWrite(3, 1);
    EXPECT_EQ(io->digitalRead(5), 1);  // the stand-in reads odd pins high
    EXPECT_EQ(io->digitalRead(6), 0);
    io->pwmSetClock(21, 480);
    io->pwmSetRange(21, 1024);
    io->pwmWrite(21, 77);
    EXPECT_EQ(io->softPwmCreate(7, 0, 100), 7);  // the stand-in returns the pin
    io->softPwmWrite(7, 42);
    // The library receives a non-null callback pointer, logged as "function". Its result, edge - 1
    // = 2 - 1 = 1, comes back unchanged.
    EXPECT_EQ(io->wiringPiISR(12, PIN_EDGE_RISING, [] {}), 1);  // the stand-in returns edge - 1

    // There is one line per call, in call order, so a dropped, repeated or reordered forward fails
    // the comparison.
    const std::vector<std::string> expected = {
        "wiringPiSetup",       "pinMode 3 1",        "pullUpDnControl 5 2",
        "digitalWrite 3 1",    "digitalRead 5",      "digitalRead 6",
        "pwmSetClock 21 480",  "pwmSetRange 21 1024", "pwmWrite 21 77",
        "softPwmCreate 7 0 100", "softPwmWrite 7 42", "wiringPiISR 12 2 function",
    };
    EXPECT_EQ(testsupport::read_lines(dir / "calls"), expected);
}

// Edge interrupts are optional: a library without them still loads, and
// the callers poll.
TEST(BoardIoWiringPi, LibraryWithoutEdgeInterruptsLoadsAndRefusesThem) {
    std::string error;
    auto io = BoardIoWiringPi::load(FAKE_WIRINGPI_NO_ISR_PATH, error);
    ASSERT_NE(io, nullptr) << error;
    // Without a wiringPiISR symbol the backend still loads and answers -1 to any edge request.
    EXPECT_EQ(io->wiringPiISR(12, PIN_EDGE_FALLING, [] {}), -1);
}

TEST(BoardIoWiringPi, PassesOnASetupFailure) {
    ScopedEnv fail("FAKE_WIRINGPI_SETUP_FAIL", "1");
    // With nullptr the log variable is left unset, so the library writes no call lines.
    ScopedEnv log("FAKE_WIRINGPI_LOG", nullptr);
    std::string error;
    auto io = BoardIoWiringPi::load(FAKE_WIRINGPI_PATH, error);
    ASSERT_NE(io, nullptr) << error;
    // Loading succeeds even though setup fails. The -1 from wiringPiSetup is returned to the
    // caller rather than turned into a load error.
    EXPECT_EQ(io->wiringPiSetup(), -1);
}

TEST(BoardIoWiringPi, LoadFailuresNameWhatIsMissing) {
    struct Case {
        std::string library;
        std::vector<std::string> named;  // every one must appear in the error
    };
    TempDir dir;
    const std::vector<Case> cases = {
        {dir / "libwiringPi.so", {dir / "libwiringPi.so", "No such file"}},
        {FAKE_WIRINGPI_PARTIAL_PATH, {FAKE_WIRINGPI_PARTIAL_PATH, "softPwmWrite"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        std::string error;
        EXPECT_EQ(BoardIoWiringPi::load(c.library, error), nullptr);
        for (const std::string& part : c.named) EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}

}  // namespace
