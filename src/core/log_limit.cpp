// The repeat limit of log lines (see log_limit.h). Sites join one list the
// first time they log, so a periodic flush and the log's close can reach
// the counts they hold; the list is guarded by s_sites_mutex, taken before
// any site's own lock.
#include "core/log_limit.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/clock.h"

namespace {

// Most lines fit; a longer one is formatted again into a string of its size.
constexpr size_t kFormatBytes = 512;
constexpr int64_t kUsPerSecond = 1'000'000;

std::mutex s_sites_mutex;
LogLimit* s_first_site = nullptr;  // guarded by s_sites_mutex

// FNV-1a over the level and the whole text: two lines are identical when
// their hashes are (a collision between two texts of one site within one
// window is not a practical concern at 64 bits).
uint64_t text_hash(LogLevel level, const char* text, size_t length) {
    constexpr uint64_t kOffset = 14695981039346656037ull;
    constexpr uint64_t kPrime = 1099511628211ull;
    uint64_t h = (kOffset ^ static_cast<uint64_t>(level)) * kPrime;
    for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * kPrime;
    return h;
}

// The text for a summary: without its line ends, cut to the buffer at a
// UTF-8 character boundary.
void keep_text(char (&out)[kLogLimitTextBytes], const char* text, size_t length) {
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    if (length >= sizeof out) {
        length = sizeof out - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

LogLimit::~LogLimit() {
    if (!linked_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(s_sites_mutex);
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        s_first_site = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
}

void LogLimit::link() {
    std::lock_guard<std::mutex> lock(s_sites_mutex);
    if (linked_.load(std::memory_order_relaxed)) return;
    next_ = s_first_site;
    if (next_ != nullptr) next_->prev_ = this;
    s_first_site = this;
    linked_.store(true, std::memory_order_release);
}

void LogLimit::info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(LogLevel::info, format, args);
    va_end(args);
}

void LogLimit::notice(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(LogLevel::notice, format, args);
    va_end(args);
}

void LogLimit::warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(LogLevel::warn, format, args);
    va_end(args);
}

void LogLimit::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(LogLevel::error, format, args);
    va_end(args);
}

void LogLimit::vlog(LogLevel level, const char* format, va_list args) {
    char line[kFormatBytes];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof line) {
        admit(level, line, static_cast<size_t>(n));
        return;
    }
    std::string longer(static_cast<size_t>(n), '\0');
    std::vsnprintf(longer.data(), longer.size() + 1, format, args);
    admit(level, longer.c_str(), longer.size());
}

void LogLimit::admit(LogLevel level, const char* text, size_t length) {
    if (!linked_.load(std::memory_order_acquire)) link();
    const uint64_t hash = text_hash(level, text, length);
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now_us = clock_get().monotonic_us();
    // A window that has passed is summed up first: then this line opens the next.
    if (window_open_ && (now_us - window_start_us_ >= window_us_ || now_us < window_start_us_))
        close_window_locked(now_us);
    if (!window_open_) {
        window_open_ = true;
        window_start_us_ = now_us;
    }
    for (int i = 0; i < used_; ++i) {
        if (texts_in_window_[i].hash == hash) {
            ++texts_in_window_[i].repeats;
            return;
        }
    }
    if (used_ < texts_) {
        Text& t = texts_in_window_[used_++];
        t.hash = hash;
        t.repeats = 0;
        t.level = level;
        keep_text(t.text, text, length);
        write_locked(level, text);
        return;
    }
    ++other_count_;
    other_last_.level = level;
    keep_text(other_last_.text, text, length);
}

void LogLimit::flush(bool all) { flush_at(clock_get().monotonic_us(), all); }

void LogLimit::flush_at(int64_t now_us, bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!window_open_) return;
    if (all || now_us - window_start_us_ >= window_us_ || now_us < window_start_us_) close_window_locked(now_us);
}

// Caller holds mutex_.
void LogLimit::close_window_locked(int64_t now_us) {
    for (int i = 0; i < used_; ++i) {
        const Text& t = texts_in_window_[i];
        if (t.repeats > 0) write_summary_locked(t, t.repeats, false, now_us);
    }
    if (other_count_ > 0) write_summary_locked(other_last_, other_count_, true, now_us);
    used_ = 0;
    other_count_ = 0;
    window_open_ = false;
}

void LogLimit::write_summary_locked(const Text& t, uint64_t count, bool other_values, int64_t now_us) {
    const int64_t elapsed_s = now_us > window_start_us_ ? (now_us - window_start_us_) / kUsPerSecond : 0;
    char line[kLogLimitTextBytes + 96];
    std::snprintf(line, sizeof line, "%s (repeated %" PRIu64 " times%s in the last %" PRId64 " s)", t.text, count,
                  other_values ? " with other values" : "", elapsed_s);
    write_locked(t.level, line);
}

void LogLimit::write_locked(LogLevel level, const char* text) {
    if (write_ != nullptr) {
        write_(level, text);
    } else {
        my_zlog_write(level, text);
    }
}

void log_limit_flush_due() {
    const int64_t now_us = clock_get().monotonic_us();
    std::lock_guard<std::mutex> lock(s_sites_mutex);
    for (LogLimit* site = s_first_site; site != nullptr; site = site->next_) site->flush_at(now_us, false);
}

void log_limit_flush_all() {
    const int64_t now_us = clock_get().monotonic_us();
    std::lock_guard<std::mutex> lock(s_sites_mutex);
    for (LogLimit* site = s_first_site; site != nullptr; site = site->next_) site->flush_at(now_us, true);
}

void log_limit_to_stderr(LogLevel /*level*/, const char* text) {
    const size_t length = std::strlen(text);
    std::fprintf(stderr, length > 0 && text[length - 1] == '\n' ? "%s" : "%s\n", text);
}
