// Repeat limit for log lines whose cause can persist: a line on a timer, per
// frame or per datagram would otherwise write the same text many times a
// second until the SD card, the log's only home, is full.
//
// Each call site owns one LogLimit (LOG_LIMITED makes a static one in place).
// The first occurrence is written as it always was (same text, same level).
// Identical lines within the window that follows are counted, not written;
// when the window has passed, "<text> (repeated N times in the last M s)" is
// written once, and the next occurrence is written again and opens a new
// window. A site tells up to kLogLimitTexts different texts apart within one
// window (each is written once); further texts, as from a line carrying a
// counter, are counted together and summed up as "<last text> (repeated N
// times with other values in the last M s)". Key::site counts every text
// after the first that way: for lines whose text changes every time.
//
// A count left when the failure stops is written by the next call at that
// site or by log_limit_flush_due() (mylog_tick() calls it on a 100 ms loop),
// whichever comes first once the window has passed; my_log_close() writes
// every count still pending. M is the time since the window opened, in whole
// seconds. Time is the monotonic clock of the clock seam (core/clock.h).
//
// Memory is fixed per site (no table grows with the texts seen); a call
// formats the line, hashes it and takes the site's lock. The writer runs
// under that lock, so a site's summary always comes before its next line.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/mylog.h"

// One summary per site and window at most: a failure that persists costs a
// few lines a minute.
constexpr int64_t kLogRepeatWindowUs = 60'000'000;
// Different texts one site tells apart within a window.
constexpr int kLogLimitTexts = 4;
// Bytes of a text kept for its summary line (the line itself is always
// written whole); a longer text is cut at a character boundary there.
constexpr size_t kLogLimitTextBytes = 256;

class LogLimit {
public:
    // text: lines are identical when their level and formatted text are.
    // site: the first text is written; all others in the window are counted.
    enum class Key { text, site };
    // Where lines and summaries go; the default is the agent's log (zlog).
    using WriteFn = void (*)(LogLevel level, const char* text);

    explicit LogLimit(int64_t window_us = kLogRepeatWindowUs, Key key = Key::text, WriteFn write = nullptr)
        : window_us_(window_us), texts_(key == Key::site ? 1 : kLogLimitTexts), write_(write) {}
    // Leaves the list of sites log_limit_flush_*() visit; pending counts are
    // dropped (a site ends with the process, or with a test).
    ~LogLimit();
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;

    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vlog(LogLevel level, const char* format, va_list args);

    // Writes the counts of a window that has passed and closes it; with
    // `all`, also of a window still open.
    void flush(bool all = false);

private:
    struct Text {
        uint64_t hash = 0;
        uint64_t repeats = 0;  // occurrences after the one written
        LogLevel level = LogLevel::info;
        char text[kLogLimitTextBytes] = {};
    };

    void admit(LogLevel level, const char* text, size_t length);
    void flush_at(int64_t now_us, bool all);
    void close_window_locked(int64_t now_us);
    void write_summary_locked(const Text& t, uint64_t count, bool other_values, int64_t now_us);
    void write_locked(LogLevel level, const char* text);
    void link();

    const int64_t window_us_;
    const int texts_;
    const WriteFn write_;

    std::mutex mutex_;  // guards everything below
    bool window_open_ = false;
    int64_t window_start_us_ = 0;
    int used_ = 0;                // entries of texts_in_window_ in use
    Text texts_in_window_[kLogLimitTexts];
    uint64_t other_count_ = 0;    // lines with texts beyond the first texts_
    Text other_last_;             // the last of them

    // The list of sites (see log_limit.cpp); set once, under the list's lock.
    std::atomic<bool> linked_{false};
    LogLimit* next_ = nullptr;
    LogLimit* prev_ = nullptr;
    friend void log_limit_flush_due();
    friend void log_limit_flush_all();
};

// Every site whose window has passed writes its counts (a periodic loop).
void log_limit_flush_due();
// Every site writes what it has counted and starts afresh (the log's close).
void log_limit_flush_all();

// A writer to standard error, for the few lines that have always gone there
// (the journal); adds the line end a text lacks.
void log_limit_to_stderr(LogLevel level, const char* text);

// One static LogLimit for this call site: LOG_LIMITED(warn, "fmt", args...).
#define LOG_LIMITED(level, ...)                         \
    do {                                                \
        static LogLimit log_limit_site_;                \
        log_limit_site_.level(__VA_ARGS__);             \
    } while (0)

// The same keyed by the site alone, for a text that changes every time
// (a counter, a measured value): the first is written, the others counted.
#define LOG_LIMITED_SITE(level, ...)                                                  \
    do {                                                                              \
        static LogLimit log_limit_site_(kLogRepeatWindowUs, LogLimit::Key::site);     \
        log_limit_site_.level(__VA_ARGS__);                                           \
    } while (0)
