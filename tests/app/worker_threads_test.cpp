// The worker-thread table: the control-loss watchdog as the thread runs it,
// the refusal of a thread, and the stop path of every loop.
#include "app/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "actuation/actuation.h"
#include "core/control_watchdog.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "platform/board_io_sim.h"
#include "support/test_support.h"

namespace {

// Counts the stop sequences of model 101 in the trace: each writes 75 to pin 21 then pin 2.
int count_stops(const std::string& trace) {
    int stops = 0;
    for (const std::string& line : testsupport::read_complete_lines(trace))
        if (line.find(R"("op":"pwmWrite","pin":2,"value":75)") != std::string::npos) ++stops;
    return stops;
}

class WorkerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(root_.open(), 0);
        board_install(std::make_unique<BoardIoSim>(trace_, ""));
        actuation_deselect();
        stop_rearm();
    }
    void TearDown() override {
        stop_request();
        worker_threads_join();
        stop_rearm();
        actuation_deselect();
    }
    std::string log_text() const { return testsupport::read_file(mylog_file_path()); }

    testsupport::LoggedBoardRoot root_;
    const std::string trace_ = root_.scratch() / "trace.jsonl";
};

}  // namespace

// Five silent ticks stop the vehicle once; more silence stops nothing; a message re-arms it.
TEST_F(WorkerThreads, WatchdogStopsOncePerSilence) {
    device_init(101);
    const int after_init = count_stops(trace_);

    control_watchdog_reset();
    for (int i = 0; i < 4; ++i) control_watchdog_tick(actuation_silence_tick);
    EXPECT_EQ(count_stops(trace_), after_init);
    control_watchdog_tick(actuation_silence_tick);
    EXPECT_EQ(count_stops(trace_), after_init + 1);
    for (int i = 0; i < 20; ++i) control_watchdog_tick(actuation_silence_tick);
    EXPECT_EQ(count_stops(trace_), after_init + 1);
    EXPECT_EQ(control_watchdog_count(), kControlStopTicks);
    control_watchdog_reset();
    for (int i = 0; i < 5; ++i) control_watchdog_tick(actuation_silence_tick);
    EXPECT_EQ(count_stops(trace_), after_init + 2);
}

// A refused thread is reported with its own thread number (not its index in
// the table) and start-up gets that number plus one; the threads already
// running still end on the stop request.
TEST_F(WorkerThreads, RefusalNamesTheThreadNumber) {
    static std::atomic<int> spawned{0};
    spawned = 0;
    const thread_spawn_fn refuse_second = [](std::thread& out, worker_fn fn) {
        if (spawned++ == 1) return false;
        out = std::thread(fn);
        return true;
    };
    const worker_row_t rows[] = {{0, "exit_time", thread_exit_time, true},
                                 {3, "mqtt_reconnect", thread_mqtt_reconnect, false}};
    EXPECT_EQ(worker_threads_start(rows, 2, refuse_second), 4);
    EXPECT_NE(log_text().find("创建线程 3 失败"), std::string::npos) << log_text();
}

// Every loop of the table ends soon after a stop request, whatever the model.
TEST_F(WorkerThreads, EveryLoopEndsOnStop) {
    device_init(103);  // has the 5 ms input poll, so the time-base thread runs
    const worker_row_t rows[] = {
        {0, "exit_time", thread_exit_time, true},
        {4, "time_base", thread_time_calculation, true},
        {6, "steering", thread_steering_control, true},
    };
    ASSERT_EQ(worker_threads_start(rows, 3, [](std::thread& out, worker_fn fn) {
                  out = std::thread(fn);
                  return true;
              }),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop_request();
    auto joined = std::async(std::launch::async, worker_threads_join);
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(1)), std::future_status::ready);
}

// The stop path joins the loops that move the vehicle first, without waiting
// for the others (a video or network loop may be slow to end).
TEST_F(WorkerThreads, VehicleLoopsAreJoinedWithoutTheOthers) {
    static std::atomic<bool> release_other{false};
    static std::atomic<bool> vehicle_ended{false};
    release_other = false;
    vehicle_ended = false;
    const worker_row_t rows[] = {
        {0, "vehicle", [] { while (stop_wait_ms(5)) {} vehicle_ended = true; }, true},
        {2, "slow", [] { while (!release_other.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
         false},
    };
    ASSERT_EQ(worker_threads_start(rows, 2, [](std::thread& out, worker_fn fn) {
                  out = std::thread(fn);
                  return true;
              }),
              0);
    stop_request();
    auto joined = std::async(std::launch::async, worker_threads_join_vehicle);
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(vehicle_ended.load());
    release_other = true;
    worker_threads_join();
}

// Nothing is started once a stop was requested: the vehicle loops may
// already have been joined, and a new one would run on after the rest.
TEST_F(WorkerThreads, NothingStartsAfterAStopRequest) {
    static std::atomic<int> spawned{0};
    spawned = 0;
    const worker_row_t rows[] = {{0, "exit_time", thread_exit_time, true},
                                 {6, "steering", thread_steering_control, true}};
    stop_request();
    EXPECT_EQ(worker_threads_start(rows, 2, [](std::thread& out, worker_fn fn) {
                  ++spawned;
                  out = std::thread(fn);
                  return true;
              }),
              0);
    EXPECT_EQ(spawned.load(), 0);
}
