// The repeat limit of log lines on a ManualClock: the first line as it was,
// repeats counted, the summary at the window's end and its text, the window's
// boundary, independent texts and sites, the flush when a failure stops,
// several threads at once, and a fixed memory however many texts a site sees.
// The last tests go through the real log (zlog) as the agent does.
#include "core/log_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mylog.h"
#include "support/test_support.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Line = std::pair<LogLevel, std::string>;

constexpr int64_t kSecondUs = 1'000'000;
// Times are in microseconds, so the window is 60,000,000 us.
constexpr int64_t kWindowUs = 60 * kSecondUs;

// What the sites under test write (a plain function, as the writer type asks).
std::mutex s_written_mutex;
// Shared by every site that writes through capture. The mutex is needed because the thread tests
// call capture at the same time.
std::vector<Line> s_written;

// Each call stores a copy of the text, taken under the lock.
void capture(LogLevel level, const char* text) {
    std::lock_guard<std::mutex> lock(s_written_mutex);
    s_written.emplace_back(level, text);
}

class LogLimitTest : public testing::Test {
protected:
    // Clears any lines left over from an earlier test.
    void SetUp() override { take(); }
    // The lines written since the last call.
    static std::vector<Line> take() {
        std::lock_guard<std::mutex> lock(s_written_mutex);
        // Hands over the collected lines and leaves the vector empty in one step under the lock.
        return std::exchange(s_written, {});
    }
    static std::vector<std::string> texts(const std::vector<Line>& lines) {
        std::vector<std::string> out;
        for (const Line& l : lines) out.push_back(l.second);
        return out;
    }

    ManualClock clock_;
    // Declared after clock_, so clock_ is built before scoped_ takes it and destroyed after it.
    ScopedClock scoped_{clock_};
};

TEST_F(LogLimitTest, FirstLineIsWrittenRepeatsAreCountedAndSummedUpWhenTheWindowHasPassed) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    site.error("ADS1115: 读取转换寄存器失败。\n");
    EXPECT_THAT(take(), ElementsAre(Line{LogLevel::error, "ADS1115: 读取转换寄存器失败。\n"}));

    for (int i = 0; i < 999; ++i) {
        clock_.advance_us(15'000);
        site.error("ADS1115: 读取转换寄存器失败。\n");
    }
    EXPECT_TRUE(take().empty()) << "repeats within the window are not written";

    // The 999 steps use 14,985,000 us. Adding the remaining 45,015,000 puts this call exactly 60 s
    // after the first line, which closes the window.
    clock_.advance_us(kWindowUs - 999 * 15'000);
    site.error("ADS1115: 读取转换寄存器失败。\n");
    // The summary drops the line end the message carries; then the line again.
    EXPECT_THAT(take(), ElementsAre(Line{LogLevel::error, "ADS1115: 读取转换寄存器失败。 (repeated 999 times in the last 60 s)"},
                                    Line{LogLevel::error, "ADS1115: 读取转换寄存器失败。\n"}));
}

TEST_F(LogLimitTest, TheWindowEndsAtExactlyItsLengthNotJustBefore) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    site.warn("poll failed");
    clock_.advance_us(kWindowUs - 1);
    site.warn("poll failed");
    EXPECT_THAT(texts(take()), ElementsAre("poll failed")) << "59.999999 s: still counted";
    clock_.advance_us(1);
    site.warn("poll failed");
    // The count is 1 because only the call at 59.999999 s was held back.
    EXPECT_THAT(texts(take()), ElementsAre("poll failed (repeated 1 times in the last 60 s)", "poll failed"));

    // The next window opened with that line: again 60 s from there.
    clock_.advance_us(kWindowUs - 1);
    site.warn("poll failed");
    // This flush comes 1 us before the new window's end, so nothing is due yet.
    site.flush();
    EXPECT_TRUE(take().empty());
    clock_.advance_us(1);
    site.flush();
    EXPECT_THAT(texts(take()), ElementsAre("poll failed (repeated 1 times in the last 60 s)"));
}

TEST_F(LogLimitTest, AWindowOfAnotherLengthForTestsAndSpecialSites) {
    LogLimit site(5 * kSecondUs, LogLimit::Key::text, capture);
    site.info("x");
    site.info("x");
    clock_.advance_us(5 * kSecondUs);
    site.info("x");
    // The summary names the site's own window length, 5 s.
    EXPECT_THAT(texts(take()), ElementsAre("x", "x (repeated 1 times in the last 5 s)", "x"));
}

TEST_F(LogLimitTest, DifferentTextsLevelsAndSitesAreCountedApart) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    LogLimit other_site(kWindowUs, LogLimit::Key::text, capture);
    site.warn("a %d", 1);
    site.warn("b");
    // "a %d" with 1 formats to "a 1", so only the level makes this a different line.
    site.error("a 1");  // the same text at another level is another line
    other_site.warn("a 1");
    for (int i = 0; i < 3; ++i) {
        site.warn("a %d", 1);
        site.warn("b");
    }
    site.error("a 1");
    EXPECT_THAT(take(), ElementsAre(Line{LogLevel::warn, "a 1"}, Line{LogLevel::warn, "b"},
                                    Line{LogLevel::error, "a 1"}, Line{LogLevel::warn, "a 1"}));
    clock_.advance_us(kWindowUs);
    site.flush();
    other_site.flush();
    // other_site saw "a 1" once and has nothing pending, so its flush writes nothing.
    EXPECT_THAT(take(), ElementsAre(Line{LogLevel::warn, "a 1 (repeated 3 times in the last 60 s)"},
                                    Line{LogLevel::warn, "b (repeated 3 times in the last 60 s)"},
                                    Line{LogLevel::error, "a 1 (repeated 1 times in the last 60 s)"}));
}

// A failure that happens 1000 times and stops leaves its count: the periodic
// flush writes it once the window has passed (and not before), the elapsed
// time is what it says, and nothing more follows.
TEST_F(LogLimitTest, ACountLeftWhenTheFailureStopsIsWrittenByThePeriodicFlush) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    for (int i = 0; i < 1000; ++i) site.warn("volume_control: HTTP 503 for https://x/api");
    EXPECT_EQ(take().size(), 1u);
    clock_.advance_us(kWindowUs - 1);
    // 1 us before the window ends the flush writes nothing.
    log_limit_flush_due();
    EXPECT_TRUE(take().empty());
    clock_.advance_us(1);
    log_limit_flush_due();
    EXPECT_THAT(take(), ElementsAre(Line{LogLevel::warn,
                                         "volume_control: HTTP 503 for https://x/api (repeated 999 times in the last 60 s)"}));
    clock_.advance_us(10 * kWindowUs);
    // Once written, the count is cleared, so later flushes stay silent.
    log_limit_flush_due();
    EXPECT_TRUE(take().empty());
    site.warn("volume_control: HTTP 503 for https://x/api");
    EXPECT_EQ(take().size(), 1u) << "after a quiet spell the next occurrence is written again";
}

TEST_F(LogLimitTest, AFlushAtTheNextCallSaysHowLongAgoTheWindowOpened) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    site.error("x");
    site.error("x");
    // 125.999999 s have passed, and the summary shows 125 s: whole seconds, cut rather than
    // rounded.
    clock_.advance_us(125 * kSecondUs + 999'999);
    site.error("x");
    EXPECT_THAT(texts(take()), ElementsAre("x", "x (repeated 1 times in the last 125 s)", "x"));
}

TEST_F(LogLimitTest, FlushAllWritesWhatIsPendingBeforeTheWindowEnds) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    site.error("x");
    site.error("x");
    site.error("y");
    clock_.advance_us(7 * kSecondUs);
    log_limit_flush_all();
    // "y" was seen once and gets no summary. The flush writes the count early and reports the 7 s
    // that have passed.
    EXPECT_THAT(texts(take()), ElementsAre("x", "y", "x (repeated 1 times in the last 7 s)"));
    site.error("x");
    EXPECT_THAT(texts(take()), ElementsAre("x")) << "a new window after the flush";
}

TEST_F(LogLimitTest, ASiteKeyedAloneCountsEveryOtherTextAsTheSameLine) {
    LogLimit site(kWindowUs, LogLimit::Key::site, capture);
    for (int streak = 1; streak <= 50; ++streak) site.warn("chromium start fail, continuous fail:%d", streak);
    // Keyed by the site alone, every text after the first counts as a repeat: streaks 2 to 50 make
    // 49.
    EXPECT_THAT(texts(take()), ElementsAre("chromium start fail, continuous fail:1"));
    clock_.advance_us(kWindowUs);
    site.warn("chromium start fail, continuous fail:%d", 51);
    // The summary carries the last text seen and says the repeats had other values.
    EXPECT_THAT(texts(take()),
                ElementsAre("chromium start fail, continuous fail:50 (repeated 49 times with other values in the last 60 s)",
                            "chromium start fail, continuous fail:51"));
}

// However many texts a site sees, it keeps a fixed record: the first few
// texts are written, the rest are counted under the last one.
TEST_F(LogLimitTest, ManyDifferentTextsNeedNoMoreMemoryAndFewLines) {
    // The size bound only allows room for kLogLimitTexts + 1 stored texts plus a small overhead,
    // so the site cannot grow a table of everything it saw.
    static_assert(sizeof(LogLimit) < (kLogLimitTexts + 1) * (kLogLimitTextBytes + 64) + 256,
                  "a site is a fixed record, not a table of the texts it saw");
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    for (int i = 0; i < 100000; ++i) site.warn("stranger %d refused", i);
    // Only the first kLogLimitTexts distinct texts get a slot and are written; all the others are
    // counted in the one extra slot.
    EXPECT_EQ(take().size(), static_cast<size_t>(kLogLimitTexts));
    // Repeating each text that has a slot once gives every such summary a count of 1.
    for (int i = 0; i < kLogLimitTexts; ++i) site.warn("stranger %d refused", i);
    clock_.advance_us(kWindowUs);
    site.flush();
    std::vector<std::string> summaries = texts(take());
    ASSERT_EQ(summaries.size(), static_cast<size_t>(kLogLimitTexts + 1));
    EXPECT_EQ(summaries[0], "stranger 0 refused (repeated 1 times in the last 60 s)");
    // The extra slot holds the last text, number 99999, and counts every text that found no slot
    // of its own.
    EXPECT_EQ(summaries.back(), "stranger 99999 refused (repeated " + std::to_string(100000 - kLogLimitTexts) +
                                    " times with other values in the last 60 s)");
}

TEST_F(LogLimitTest, LongLinesAreWrittenWholeAndTheirSummaryIsCutAtACharacterBoundary) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    const std::string long_text = "x" + std::string(3000, 'y') + "失败";
    site.error("%s", long_text.c_str());
    site.error("%s", long_text.c_str());
    // A two-byte character across the cut is left out whole.
    const std::string shifted = std::string(kLogLimitTextBytes - 2, 'a') + "é" + std::string(300, 'z');
    site.error("%s", shifted.c_str());
    site.error("%s", shifted.c_str());
    // The lines themselves are written whole, however long they are.
    EXPECT_THAT(texts(take()), ElementsAre(long_text, shifted));
    clock_.advance_us(kWindowUs);
    site.flush();
    const std::vector<std::string> summaries = texts(take());
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0], long_text.substr(0, kLogLimitTextBytes - 1) + " (repeated 1 times in the last 60 s)");
    // The two-byte "é" sits at bytes kLogLimitTextBytes - 2 and - 1. Keeping kLogLimitTextBytes -
    // 1 bytes would split it, so the summary stops before it.
    EXPECT_EQ(summaries[1], shifted.substr(0, kLogLimitTextBytes - 2) + " (repeated 1 times in the last 60 s)");
}

TEST_F(LogLimitTest, SeveralThreadsAtOneSiteWriteTheLineOnceAndCountEveryRepeat) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&site, t] {
            for (int i = 0; i < kCalls; ++i) {
                site.error("I2C read failed");
                // i % 100 == 0 holds 20 times in 2000 calls. With t % 2, four threads share each
                // text, which gives 80 calls, one line and 79 repeats.
                if (i % 100 == 0) site.warn("thread %d", t % 2);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::string> first = texts(take());
    // Threads finish in any order, so the lines are sorted before the comparison.
    std::sort(first.begin(), first.end());
    EXPECT_THAT(first, ElementsAre("I2C read failed", "thread 0", "thread 1"));
    clock_.advance_us(kWindowUs);
    log_limit_flush_due();
    EXPECT_THAT(texts(take()), testing::UnorderedElementsAre(
                                   "I2C read failed (repeated " + std::to_string(kThreads * kCalls - 1) +
                                       " times in the last 60 s)",
                                   "thread 0 (repeated " + std::to_string(kThreads / 2 * 20 - 1) + " times in the last 60 s)",
                                   "thread 1 (repeated " + std::to_string(kThreads / 2 * 20 - 1) + " times in the last 60 s)"));
}

TEST_F(LogLimitTest, ThePeriodicFlushRacesCallsWithoutLosingACount) {
    LogLimit site(kWindowUs, LogLimit::Key::text, capture);
    constexpr int kCalls = 20000;
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) {
            // Each loop moves the clock 1 s, so windows keep closing while the main thread is
            // still logging.
            clock_.advance_us(kSecondUs);
            log_limit_flush_due();
        }
    });
    for (int i = 0; i < kCalls; ++i) site.info("tick");
    done.store(true);
    flusher.join();
    // Writes whatever is still pending, so every call is either a line or part of a counted
    // summary.
    log_limit_flush_all();
    uint64_t counted = 0;
    for (const std::string& text : texts(take())) {
        if (text == "tick") {
            ++counted;
            continue;
        }
        unsigned long long n = 0;
        // A written "tick" counts as 1 and each summary adds its n, so the total must equal kCalls
        // exactly.
        ASSERT_EQ(std::sscanf(text.c_str(), "tick (repeated %llu times", &n), 1) << text;
        counted += n;
    }
    EXPECT_EQ(counted, static_cast<uint64_t>(kCalls));
}

// Through the agent's log: the first line is the same record my_zlog_* writes,
// the periodic tick writes the summary, and closing the log writes a count
// still pending.
TEST(LogLimitThroughTheLog, LinesAndSummariesAreRecordsOfTheDatedFile) {
    testsupport::ScopedUtc utc;
    ManualClock clock(1742040000000);
    ScopedClock scoped(clock);
    testsupport::LoggedBoardRoot root;
    testing::internal::CaptureStderr();
    ASSERT_EQ(root.open(), 0);
    // Discards what opening the log wrote to standard error.
    testing::internal::GetCapturedStderr();
    const std::string path = mylog_file_path();

    for (int i = 0; i < 1000; ++i) LOG_LIMITED(warn, "错误：向设备 0x%02X 寄存器 0x%02X 写入数据失败。", 0x48, 1);
    // Written straight to the log, outside the limit, so the file holds this record twice.
    my_zlog_warn("错误：向设备 0x%02X 寄存器 0x%02X 写入数据失败。", 0x48, 1);
    clock.advance_us(kWindowUs);
    // The tick comes a full window after the first line, so the 999 repeats are written as a
    // summary.
    mylog_tick();
    for (int i = 0; i < 10; ++i) LOG_LIMITED_SITE(error, "pull timeout (streak=%d)", i);

    const std::string text = testsupport::read_file(path);
    EXPECT_EQ(testsupport::count_of(text, "[WARN] 错误：向设备 0x48 寄存器 0x01 写入数据失败。\n"), 2)
        << "the limited line and my_zlog_warn's are the same record\n" << text;
    EXPECT_THAT(text, HasSubstr("[WARN] 错误：向设备 0x48 寄存器 0x01 写入数据失败。 (repeated 999 times in the last 60 s)\n"));
    EXPECT_THAT(text, HasSubstr("[ERROR] pull timeout (streak=0)\n"));
    // The streak count is still pending at this point and must not appear yet.
    EXPECT_THAT(text, Not(HasSubstr("streak=9 (")));

    my_log_close();
    EXPECT_THAT(testsupport::read_file(path),
                HasSubstr("[ERROR] pull timeout (streak=9) (repeated 9 times with other values in the last 0 s)\n"));
}

TEST(LogLimitThroughTheLog, StandardErrorSitesWriteWholeLines) {
    ManualClock clock;
    ScopedClock scoped(clock);
    LogLimit site(kWindowUs, LogLimit::Key::text, log_limit_to_stderr);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) site.error("Error: Failed to open serial port %s - %s\n", "/dev/ttyUSB0", "No such file");
    clock.advance_us(kWindowUs);
    site.flush();
    // Each record comes out as one line ending in a single newline, whether or not the text
    // carried one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to open serial port /dev/ttyUSB0 - No such file\n"
              "Error: Failed to open serial port /dev/ttyUSB0 - No such file (repeated 2 times in the last 60 s)\n");
}

}  // namespace
