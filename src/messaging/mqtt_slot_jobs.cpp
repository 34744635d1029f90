/*
 * Runs delayed per-slot jobs on one worker thread. schedule() puts a job in its slot, replacing
 * any pending one, and wakes the loop. The loop picks the pending job that is due first, waits on
 * the monotonic clock until it is due or the table changes, then empties the slot and calls the
 * runner outside the lock. mutex_ guards the table and both flags. start_stop_mutex_ keeps one
 * start() or stop() in progress at a time, so the thread is created and joined by a single caller.
 */
#include "messaging/mqtt_slot_jobs.h"

#include <exception>
#include <utility>

#include "core/clock.h"
#include "core/mylog.h"

MqttSlotJobs::MqttSlotJobs(int slot_count, Runner run) : run_(std::move(run)), jobs_(static_cast<size_t>(slot_count)) {}

MqttSlotJobs::~MqttSlotJobs() { stop(); }

void MqttSlotJobs::start() {
    std::lock_guard<std::mutex> start_stop(start_stop_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return;
        // Clears every slot so that jobs left from an earlier run never fire.
        for (mqtt_slot_job_t& job : jobs_) job = mqtt_slot_job_t{};
        stopping_ = false;
        running_ = true;
    }
    try {
        thread_ = std::thread(&MqttSlotJobs::loop, this);
    } catch (const std::exception& e) {
        // Without it refused brokers are not retried; everything else works.
        my_zlog_error("MQTT 重连线程无法启动: %s", e.what());
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ stays false here, so a later start() can try again.
        running_ = false;
    }
}

void MqttSlotJobs::stop() {
    std::lock_guard<std::mutex> start_stop(start_stop_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // From here on, schedule() refuses new jobs, even before the thread has ended.
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

void MqttSlotJobs::schedule(int index, const mqtt_slot_job_t& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Jobs are ignored before start() and after stop() has begun, as is an index outside
        // 0..slot_count-1.
        if (!running_ || stopping_ || index < 0 || index >= static_cast<int>(jobs_.size())) return;
        jobs_[static_cast<size_t>(index)] = job;
    }
    changed_.notify_all();
}

void MqttSlotJobs::cancel(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0 && index < static_cast<int>(jobs_.size())) jobs_[static_cast<size_t>(index)] = mqtt_slot_job_t{};
}

int MqttSlotJobs::earliest_locked() const {
    int first = -1;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].kind == mqtt_slot_job_kind_t::none) continue;
        // The strict < keeps the lower index on equal due times: slots 3 and 1 both due at 500
        // give 1.
        if (first < 0 || jobs_[i].due_us < jobs_[static_cast<size_t>(first)].due_us) first = static_cast<int>(i);
    }
    return first;
}

void MqttSlotJobs::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const int index = earliest_locked();
        if (index < 0) {
            changed_.wait(lock);
            continue;
        }
        Clock& clock = clock_get();
        const int64_t left_us = jobs_[static_cast<size_t>(index)].due_us - clock.monotonic_us();
        if (left_us > 0) {
            // Woken early by a new job, a cancel or the stop: look again.
            clock.wait_us(lock, changed_, left_us);
            continue;
        }
        const mqtt_slot_job_t job = jobs_[static_cast<size_t>(index)];
        // The slot is emptied before unlocking, so a job scheduled for it while run_ executes is
        // kept and not wiped afterwards.
        jobs_[static_cast<size_t>(index)] = mqtt_slot_job_t{};
        lock.unlock();
        run_(index, job);
        lock.lock();
    }
}
