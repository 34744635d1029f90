// The MQTT start-up thread with no broker to reach: three retries 300 ms
// apart, the failure logged and the connection-failure notice sent (to no
// broker, since none is usable), then the 30 s status loop, which the stop
// request ends. Time runs on a clock the test controls, so the retries cost
// nothing and their waits can be read back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/worker_threads.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "messaging/mqtt_pool.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kRetryPauseUs = 300 * 1000;
constexpr int64_t kStatusPeriodUs = 30 * 1000 * 1000;
constexpr auto kWait = std::chrono::seconds(5);

// Time moves only when the code under test waits. A wait of up to a second
// passes at once (the retry pauses); a longer one (the status loop's 30 s)
// blocks for real until its condition variable is notified, so the status
// loop parks there until the stop request. Every wait is recorded.
class StartupClock final : public Clock {
public:
    int64_t monotonic_us() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_us_;
    }
    int64_t wall_ms() override { return kWallStartMs + monotonic_us() / 1000; }
    void sleep_us(int64_t duration_us) override {
        record(duration_us);
        advance(duration_us);
    }
    void wait_us(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t duration_us) override {
        record(duration_us);
        if (duration_us <= kInstantLimitUs)
            advance(duration_us);
        else
            cv.wait(lock);
    }
    std::vector<int64_t> waits_us() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_us_;
    }

private:
    static constexpr int64_t kWallStartMs = 1700000000000;
    static constexpr int64_t kInstantLimitUs = 1000 * 1000;
    void record(int64_t duration_us) {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_us_.push_back(duration_us);
    }
    void advance(int64_t duration_us) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_us_ += duration_us;
    }
    std::mutex mutex_;
    int64_t now_us_ = 1000 * 1000;
    std::vector<int64_t> waits_us_;
};

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Position of each text in the log, each searched after the one before; npos once one is missing.
size_t in_order(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos) return at;
        at += text.size();
    }
    return at;
}

class MqttStartup : public testing::Test {
protected:
    void SetUp() override {
        stop_rearm();
        ASSERT_EQ(root_.open(), 0);
    }
    void TearDown() override {
        stop_request();
        if (thread_.joinable()) thread_.join();
        mqtt_clean();
        mqtt_pool_configure({});
        stop_rearm();
    }
    std::string log_text() const { return testsupport::read_file(mylog_file_path()); }

    testsupport::LoggedBoardRoot root_;
    std::thread thread_;
};

// Whether nothing listens at the broker's address or its name does not
// resolve, no client can be made: the thread retries three times, gives up,
// and keeps reporting the (zero) count until it is stopped.
TEST_F(MqttStartup, NoReachableBrokerRetriesThreeTimesThenRunsTheStatusLoopUntilStopped) {
    struct Case {
        const char* name;
        std::string host;
    };
    const Case cases[] = {
        {"nothing listening", "127.0.0.1"},
        {"name does not resolve", "no-such-broker.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop_rearm();
        const size_t log_offset = log_text().size();
        mqtt_pool_options_t options;
        options.hosts = {c.host};
        options.port = testsupport::free_loopback_port();
        options.device_number = "12999900000001";
        options.notice_topic = "dev2app/00000000000000";
        options.number_topic = "00000000000000";
        mqtt_pool_configure(options);

        StartupClock clock;
        ScopedClock scoped(clock);
        thread_ = std::thread(thread_mqtt_reconnect);
        const std::string status = "MQTT 连接状态: 0/1 活跃";
        ASSERT_TRUE(eventually([&] { return log_text().find(status, log_offset) != std::string::npos; }))
            << log_text().substr(log_offset);

        const std::string log = log_text().substr(log_offset);
        const std::string attempt = "MQTT初始化结果: success=0 failure=1 total=1";
        EXPECT_NE(in_order(log, {attempt,
                                 "wait... mqtt reconect,retry:1/3", attempt,
                                 "wait... mqtt reconect,retry:2/3", attempt,
                                 "wait... mqtt reconect,retry:3/3", attempt,
                                 "mqtt init failed after 3 retries", status}),
                  std::string::npos)
            << log;
        EXPECT_EQ(testsupport::count_of(log, "wait... mqtt reconect"), 3) << log;
        EXPECT_EQ(log.find("mqtt success"), std::string::npos) << log;
        // The notice went out to no broker at all.
        EXPECT_FALSE(mqtt_has_connected());

        // Three pauses of 300 ms, then the status loop's 30 s wait, where it stays.
        const std::vector<int64_t> waits = clock.waits_us();
        ASSERT_GE(waits.size(), 4u);
        EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 4),
                  (std::vector<int64_t>{kRetryPauseUs, kRetryPauseUs, kRetryPauseUs, kStatusPeriodUs}));
        EXPECT_EQ(clock.monotonic_us() - 1000 * 1000, 3 * kRetryPauseUs);

        auto joined = std::async(std::launch::async, [this] { thread_.join(); });
        EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "the thread ended before the stop request";
        stop_request();
        EXPECT_EQ(joined.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        joined.wait();
        mqtt_clean();
    }
}

}  // namespace
