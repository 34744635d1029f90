#include "sensors/ticket_lock.h"

void TicketLock::lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return now_serving_ == ticket; });
}

void TicketLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++now_serving_;
    }
    // Every waiter wakes and checks its ticket; there are at most a handful.
    turn_.notify_all();
}

uint64_t TicketLock::queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return next_ticket_ - now_serving_;
}
