// The converter lock serves readers in arrival order, so a task reading one
// channel back-to-back cannot keep another reader waiting, and a reading is
// never mixed up with another thread's channel.
#include "sensors/ticket_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sensors/hardware_iic.h"
#include "sensors_fixture.h"

namespace {

void wait_until(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
}

TEST(TicketLock, WaitersAreServedInArrivalOrder) {
    TicketLock lock;
    std::mutex order_mutex;  // guards order
    std::vector<int> order;
    lock.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            std::lock_guard<TicketLock> held(lock);
            std::lock_guard<std::mutex> guard(order_mutex);
            order.push_back(i);
        });
        // The next thread starts only once this one is queued.
        wait_until([&] { return lock.queued() == static_cast<uint64_t>(i + 2); });
    }
    // Releasing and taking it straight back queues the holder behind them all.
    lock.unlock();
    lock.lock();
    {
        std::lock_guard<std::mutex> guard(order_mutex);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(lock.queued(), 0u);
}

class ConverterLock : public SensorsFixture {};

// Real 10 ms conversion waits, so the hammering thread holds the converter
// most of the time, as the angle-limit loop does on the tanks.
TEST_F(ConverterLock, AReaderGetsItsTurnWhileAnotherReadsBackToBack) {
    write_boot_file("overlays=i2c2-m1\n");
    testsupport::write_file(adc_path(), "0 1.0\n2 3.0\n");
    ASSERT_EQ(hardware_iic_init(), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> hammer_readings{0};
    std::atomic<int> wrong_channel{0};
    std::thread hammer([&] {
        while (!stop.load()) {
            if (std::fabs(ads1115_read_channel(2) - 3.0f) > 0.001f) wrong_channel.fetch_add(1);
            hammer_readings.fetch_add(1);
        }
    });
    wait_until([&] { return hammer_readings.load() >= 2; });
    const int before = hammer_readings.load();
    const float supply = ads1115_read_channel(0);
    const int during = hammer_readings.load() - before;
    stop.store(true);
    hammer.join();

    // The one in progress and at most one that took its ticket first.
    EXPECT_LE(during, 2);
    EXPECT_NEAR(supply, 1.0f, 0.001f);
    EXPECT_EQ(wrong_channel.load(), 0);
}

}  // namespace
