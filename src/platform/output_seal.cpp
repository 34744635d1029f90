#include "platform/output_seal.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Writers hold it shared for one write; the seal takes it exclusively.
std::shared_mutex s_seal_mutex;
std::atomic<bool> s_sealed{false};
// The sealing thread; written before s_sealed is set, under the exclusive lock.
std::thread::id s_owner;

}  // namespace

OutputWriteGuard::OutputWriteGuard() : lock_(s_seal_mutex) {
    allowed_ = !s_sealed.load(std::memory_order_acquire) || std::this_thread::get_id() == s_owner;
}

void output_seal_engage() {
    std::unique_lock<std::shared_mutex> lock(s_seal_mutex);
    if (s_sealed.load(std::memory_order_relaxed)) return;
    s_owner = std::this_thread::get_id();
    s_sealed.store(true, std::memory_order_release);
}

bool output_sealed() { return s_sealed.load(std::memory_order_acquire); }

void output_seal_release() {
    std::unique_lock<std::shared_mutex> lock(s_seal_mutex);
    s_sealed.store(false, std::memory_order_release);
    s_owner = std::thread::id();
}
