// The broker pool's own thread for work a network thread cannot do on its
// own client: restarting a client whose network loop libmosquitto ended
// after a refusal, and releasing a client given up after ten refusals (a
// network thread cannot join itself). Each slot has at most one job pending,
// due at a time on the monotonic clock (core/clock.h); a newer job replaces
// it. Jobs name the client they were meant for by its generation, so a job
// that outlived its client does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

enum class mqtt_slot_job_kind_t { none, restart, release };

struct mqtt_slot_job_t {
    mqtt_slot_job_kind_t kind = mqtt_slot_job_kind_t::none;
    unsigned generation = 0;  // the client the job is for
    int64_t due_us = 0;       // monotonic time at which it runs
};

class MqttSlotJobs {
public:
    // Runs one due job on the jobs thread, with no lock of this class held.
    using Runner = std::function<void(int index, const mqtt_slot_job_t& job)>;

    MqttSlotJobs(int slot_count, Runner run);
    ~MqttSlotJobs();
    MqttSlotJobs(const MqttSlotJobs&) = delete;
    MqttSlotJobs& operator=(const MqttSlotJobs&) = delete;

    // Starts the thread unless it runs; pending jobs of an earlier run are dropped.
    void start();
    // Ends the thread and joins it; waits for a job in progress to return.
    // Jobs scheduled afterwards are ignored until the next start().
    void stop();
    void schedule(int index, const mqtt_slot_job_t& job);
    void cancel(int index);

private:
    void loop();
    // The index of the job due first, or -1; caller holds mutex_.
    int earliest_locked() const;

    const Runner run_;
    std::mutex mutex_;  // guards jobs_, running_ and stopping_
    std::condition_variable changed_;
    std::vector<mqtt_slot_job_t> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started and joined only under start_stop_mutex_
    std::mutex start_stop_mutex_;
};
