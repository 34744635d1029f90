#include "core/service_status.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace {

std::atomic<service_status_fn> s_send{nullptr};

// The last line sent by service_status_waiting; a line sent for a step
// starts the count again.
std::mutex s_mutex;  // guards the fields below
std::string s_text;
int64_t s_sent_ms = 0;
int64_t s_resend_ms = 0;  // a third of the last extension; 0 = nothing sent yet

int64_t now_ms() { return clock_get().monotonic_us() / 1000; }

}  // namespace

void service_status_install(service_status_fn fn) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_send.store(fn);
    s_text.clear();
    s_resend_ms = 0;
}

void service_status_step(const char* text, int64_t budget_ms) {
    const service_status_fn send = s_send.load();
    if (send == nullptr) return;
    std::lock_guard<std::mutex> lock(s_mutex);
    s_text = text;
    s_sent_ms = now_ms();
    s_resend_ms = 0;  // the next wait sends its own line at once
    send(text, budget_ms);
}

void service_status_waiting(const char* text, int64_t next_call_ms) {
    const service_status_fn send = s_send.load();
    if (send == nullptr) return;
    const int64_t extend_ms = std::max(3 * next_call_ms, kServiceStatusMinExtend_ms);
    std::lock_guard<std::mutex> lock(s_mutex);
    const int64_t now = now_ms();
    const bool due = s_resend_ms == 0 || s_text != text || extend_ms / 3 > s_resend_ms ||
                     now - s_sent_ms >= s_resend_ms;
    if (!due) return;
    s_text = text;
    s_sent_ms = now;
    s_resend_ms = extend_ms / 3;
    send(text, extend_ms);
}
