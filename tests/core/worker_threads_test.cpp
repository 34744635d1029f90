// The control-loss watchdog and the time-base counters, ticked directly.
#include "core/worker_threads.h"

#include <gtest/gtest.h>

#include <string>

#include "actuation/actuation.h"
#include "platform/board_io_sim.h"
#include "support/test_support.h"

namespace {

// Counts the stop sequences of model 101 in the trace: each writes 75 to pin 21 then pin 2.
int count_stops(const std::string& trace) {
    int stops = 0;
    for (const std::string& line : testsupport::read_lines(trace))
        if (line.find(R"("op":"pwmWrite","pin":2,"value":75)") != std::string::npos) ++stops;
    return stops;
}

}  // namespace

// Five silent ticks stop the vehicle once; more silence stops nothing; a message re-arms it.
TEST(Watchdog, StopsOncePerSilence) {
    testsupport::TempDir dir;
    const std::string trace = dir / "trace.jsonl";
    board_install(std::make_unique<BoardIoSim>(trace, ""));
    actuation_reset_for_tests();
    device_init(101);
    const int after_init = count_stops(trace);

    watchdog_reset();
    for (int i = 0; i < 4; ++i) watchdog_tick();
    EXPECT_EQ(count_stops(trace), after_init);
    watchdog_tick();
    EXPECT_EQ(count_stops(trace), after_init + 1);
    for (int i = 0; i < 20; ++i) watchdog_tick();
    EXPECT_EQ(count_stops(trace), after_init + 1);
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        EXPECT_EQ(g_devcontrol_exit_count, 5);
    }
    watchdog_reset();
    for (int i = 0; i < 5; ++i) watchdog_tick();
    EXPECT_EQ(count_stops(trace), after_init + 2);
    actuation_reset_for_tests();
}

// The 5 ms counters saturate instead of growing without bound.
TEST(TimeBase, CountersAreHeldAtTheirCeilings) {
    {
        std::lock_guard<std::mutex> lock(g_verify_mutex);
        g_verify_count = 19990;
    }
    g_device_delay_back_count = 4990;
    for (int i = 0; i < 50; ++i) time_base_tick();
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    EXPECT_EQ(g_verify_count, 20000);
    EXPECT_EQ(g_device_delay_back_count.load(), 5000);
}
