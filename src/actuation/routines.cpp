// Autonomous routines (routines.h). The action table and the routine are
// written by message threads and read by the task, each under its own
// mutex; the task copies what it needs and acts outside the locks. The
// routine clock and the current step share one mutex, since the watchdog
// thread advances the one while the task resets both.
#include "actuation/routines.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "actuation/actuation.h"
#include "actuation/report_topics.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/pool_task.h"
#include "core/publish.h"
#include "core/settings.h"

namespace {

// One command of an action: apply_action sends it as a drive command when speed is above
// kDriveSpeedAbove, else as a pin command with combination as the pin and speed as the value.
struct action_entry_t {
    int combination = 0;
    int speed = 0;
};
// Only the first count entries are sent; read_action sets count to the number of entries it
// stored.
struct action_t {
    action_entry_t entries[kRoutineMaxEntries];
    int count = 0;
};

// An entry with a speed above this is a drive command, else a pin command.
constexpr int kDriveSpeedAbove = 2;
// While the switch is off the task looks again this often.
constexpr int64_t kIdlePollUs = 100000;
// Waits for a tick no longer than this: a tick missed must not stall the task.
constexpr int64_t kTickWaitUs = 100000;

// s_last_action_id stays -1 until a configuration with a usable id is read; a status-0 data
// message clears only that action.
std::mutex s_automatic_data_mutex;  // s_automatic_data, s_last_action_id
action_t s_automatic_data[kRoutineMaxActions];
int s_last_action_id = -1;

std::mutex s_self_device_control_data_mutex;  // s_routine
routine_steps_t s_routine;

// The watchdog advances s_clock_ticks while the task reads and resets both, so the tick count and
// the step are always read and written together under this mutex.
std::mutex s_self_control_time_mutex;  // s_clock_ticks, s_step
int s_clock_ticks = 0;
int s_step = 0;

std::atomic<bool> s_self_control_switch{false};
std::atomic<bool> s_config_requested{false};
PoolTask s_task;

bool valid_action_id(int id) { return id >= 0 && id < kRoutineMaxActions; }

// The body is attached to doc and freed with it, so it is released even when the topic is empty
// and nothing is published.
void publish_on_number_topic(int type, cJSON* body_owned) {
    JsonPtr doc(cJSON_CreateObject());
    cJSON_AddItemToObject(doc.get(), "body", body_owned);
    cJSON* head = cJSON_AddObjectToObject(doc.get(), "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    const std::string topic = actuation_number_topic();
    if (topic.empty()) return;
    publish_to_all(topic.c_str(), json_print(doc.get()).c_str(), 0);
}

// Returns publish_to_all's result, or 0 when no number is set yet; the caller treats anything not
// above 0 as not sent and may ask again.
int publish_config_request() {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "cmd", "device_control_demand_date");
    cJSON_AddNumberToObject(body, "status", 1);
    JsonPtr doc(cJSON_CreateObject());
    cJSON_AddItemToObject(doc.get(), "body", body);
    cJSON_AddNumberToObject(cJSON_AddObjectToObject(doc.get(), "head"), "message_type", 3019);
    const std::string topic = actuation_number_topic();
    if (topic.empty()) return 0;
    return publish_to_all(topic.c_str(), json_print(doc.get()).c_str(), 0);
}

// With first_step false only the clock restarts; every call in this file passes true.
void reset_clock(bool first_step) {
    std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
    s_clock_ticks = 0;
    if (first_step) s_step = 0;
}

// Copies up to kRoutineMaxSteps numbers of `array` into `out`; items that
// are not numbers count as 0. The index of the last item copied, or -1.
int copy_numbers(const cJSON* array, int* out) {
    int last = -1;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        // Example: [5, "x", 7] fills 5, 0, 7 and returns 2; an empty array returns -1 and writes
        // nothing.
        if (last + 1 >= kRoutineMaxSteps) break;
        ++last;
        out[last] = cJSON_IsNumber(item) ? item->valueint : 0;
    }
    return last;
}

// The action is copied under the lock, so the device calls run without holding it; an out-of-range
// id sends nothing.
void apply_action(int action_id) {
    if (!valid_action_id(action_id)) return;
    action_t action;
    {
        std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
        action = s_automatic_data[action_id];
    }
    const int model = g_device_type.load();
    for (int i = 0; i < action.count; ++i) {
        const action_entry_t& e = action.entries[i];
        if (e.speed > kDriveSpeedAbove) {
            const drive_command_t command{0, e.combination, e.speed};
            device_walk_control(model, &command);
        } else {
            device_gpio_control(model, e.combination, e.speed);
        }
    }
}

void one_pass() {
    routine_steps_t routine;
    {
        std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
        routine = s_routine;
    }
    int step;
    int64_t t_ms;
    {
        std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
        step = s_step;
        t_ms = static_cast<int64_t>(s_clock_ticks) * kRoutineTickMs;
    }
    // Decided on the snapshot; the watchdog may advance the clock meanwhile, and the next tick's
    // pass sees that.
    switch (routine_decide(routine, step, t_ms)) {
        case routine_pass_t::kIdle: return;
        case routine_pass_t::kRestart: {
            // The restart zeroes the clock and the step, then checks step 0 at t = 0; with a zero
            // wait that is still kIdle, since it needs t above the wait.
            reset_clock(true);
            // Start again at step 0 with t = 0: its wait begins now.
            if (routine_decide(routine, 0, 0) == routine_pass_t::kApply) apply_action(routine.action_ids[0]);
            return;
        }
        case routine_pass_t::kApply: apply_action(routine.action_ids[step]); return;
        // The device is stopped before the step advances, and the clock is zeroed so the next
        // step's wait is counted from this moment.
        case routine_pass_t::kStepEnd: {
            device_stop(g_device_type.load());
            std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
            s_clock_ticks = 0;
            s_step = step + 1;
            return;
        }
    }
}

// One pass per tick of the routine clock: the clock's resolution is the
// tick, so passes in between could only repeat the last one.
void routine_task(PoolTask& task) {
    // acting remembers that passes ran since the switch came on, so switching off stops the device
    // exactly once.
    bool acting = false;
    for (;;) {
        if (s_self_control_switch.load()) {
            one_pass();
            acting = true;
            // A false wait means the task was closed; a tick or a switch change wakes it early, so
            // kTickWaitUs only bounds a missed tick.
            if (!task.wait_until_us(clock_get().monotonic_us() + kTickWaitUs)) return;
            continue;
        }
        if (acting) {
            device_stop(g_device_type.load());
            acting = false;
        }
        if (!task.wait_until_us(clock_get().monotonic_us() + kIdlePollUs)) return;
    }
}

bool routines_refused() {
    if (settings().routines_enabled) return false;
    my_zlog_warn("自控功能已关闭 (routines_enabled = false)");
    return true;
}

// The interval keeps its old value when absent; last_step falls back to 0, and the wait and run
// arrays keep earlier values beyond the length given.
void read_routine(const cJSON* body) {
    std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
    int interval = 0;
    if (json_get_int(body, "interval", interval)) s_routine.interval_ms = interval;
    s_routine.last_step = 0;
    const cJSON* ids = cJSON_GetObjectItemCaseSensitive(body, "id_run");
    if (cJSON_IsArray(ids)) s_routine.last_step = std::max(0, copy_numbers(ids, s_routine.action_ids));
    const cJSON* waits = cJSON_GetObjectItemCaseSensitive(body, "run_cool");
    if (cJSON_IsArray(waits)) copy_numbers(waits, s_routine.wait_ms);
    const cJSON* runs = cJSON_GetObjectItemCaseSensitive(body, "timed_run");
    if (cJSON_IsArray(runs)) copy_numbers(runs, s_routine.run_ms);
}

// One action of a 2026 configuration; false when its id is unusable.
bool read_action(const cJSON* config) {
    int id = -1;
    // The id becomes the last action even when no action array follows, in which case its stored
    // entries are left as they were.
    if (!json_get_int(config, "action_id", id) || !valid_action_id(id)) return false;
    const cJSON* entries = cJSON_GetObjectItemCaseSensitive(config, "action");
    std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
    s_last_action_id = id;
    if (!cJSON_IsArray(entries)) return true;
    action_t& action = s_automatic_data[id];
    int stored = 0;
    int seen = 0;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, entries) {
        // seen counts every item, skipped ones included, so at most kRoutineMaxEntries items are
        // looked at; entries lacking either field are skipped and the rest are packed from index
        // 0.
        if (seen++ >= kRoutineMaxEntries) break;
        action_entry_t e;
        if (!json_get_int(entry, "combination", e.combination) || !json_get_int(entry, "speed", e.speed)) continue;
        action.entries[stored++] = e;
    }
    action.count = stored;
    return true;
}

}  // namespace

// Example: wait 1000 and run 500 give kIdle for t up to 1000, kApply from 1001 to 1500, and
// kStepEnd after; past the last step the routine idles until t reaches interval_ms, then restarts.
routine_pass_t routine_decide(const routine_steps_t& routine, int step, int64_t t_ms) {
    if (step > routine.last_step || step < 0 || step >= kRoutineMaxSteps)
        return t_ms < routine.interval_ms ? routine_pass_t::kIdle : routine_pass_t::kRestart;
    const int64_t wait = routine.wait_ms[step];
    const int64_t until = wait + routine.run_ms[step];
    if (t_ms <= wait) return routine_pass_t::kIdle;
    if (t_ms <= until) return routine_pass_t::kApply;
    return routine_pass_t::kStepEnd;
}

// Status 0 switches off without reading the routine or replying; any other status reads the
// routine and replies, but only status 1 starts and switches on.
void receive_self_contorl_mqtt(const cJSON* body) {
    if (body == nullptr) {
        my_zlog_error("JSON error!");
        return;
    }
    if (routines_refused()) return;
    int status = 0;
    if (!json_get_int(body, "switch_status", status)) {
        my_zlog_error("Invalid switch_status!");
        return;
    }
    if (status == 0) {
        s_self_control_switch.store(false);
        my_zlog_info("close device auto");
        return;
    }
    read_routine(body);
    if (status == 1) {
        // Two switch-ons at once (two brokers) start one task: the pool task
        // runs at most once.
        if (s_task.start(routine_task, "routine") == PoolTask::Start::kFailed)
            my_zlog_error("routine task could not be started");
        // The clock is reset before the switch turns on, so the first pass sees step 0 at t = 0.
        reset_clock(true);
        s_self_control_switch.store(true);
        s_task.wake();
        my_zlog_info("open device auto");
    }
    cJSON* reply = cJSON_CreateObject();
    cJSON_AddStringToObject(reply, "cmd", "device_mycontrol");
    cJSON_AddNumberToObject(reply, "switch_reply_status", s_self_control_switch.load() ? 1 : 0);
    publish_on_number_topic(3018, reply);
}

void receive_self_contorl_date_mqtt(const cJSON* body) {
    if (body == nullptr) {
        my_zlog_error("JSON error!");
        return;
    }
    if (routines_refused()) return;
    int status = 0;
    if (!json_get_int(body, "switch_status", status)) return;
    const cJSON* configs = cJSON_GetObjectItemCaseSensitive(body, "config");
    // Up to kRoutineMaxActions configurations are read; ones with unusable ids are skipped but
    // still count.
    if (status == 1 && cJSON_IsArray(configs)) {
        int seen = 0;
        const cJSON* config = nullptr;
        cJSON_ArrayForEach(config, configs) {
            if (seen++ >= kRoutineMaxActions) break;
            read_action(config);
        }
    } else if (status == 0) {
        std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
        if (!valid_action_id(s_last_action_id)) return;
        action_t& action = s_automatic_data[s_last_action_id];
        std::fill(std::begin(action.entries), std::end(action.entries), action_entry_t{});
    }
}

// Sends the request at most once until routines_close clears the flag; -1 when routines are
// disabled, already requested, or the publish did not go out.
int get_device_self_control_configuration_initialization() {
    if (!settings().routines_enabled || s_config_requested.load()) return -1;
    if (publish_config_request() <= 0) return -1;
    s_config_requested.store(true);
    return 0;
}

// Waking on switch-off lets the task stop the device now rather than after its current wait.
void set_self_control_index(int on) {
    s_self_control_switch.store(on != 0);
    if (on == 0) s_task.wake();
}
int get_self_control_index() { return s_self_control_switch.load() ? 1 : 0; }

void set_self_control_time_countfuntion() {
    {
        std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
        // Capped at kRoutineClockHeld, so a routine left idle cannot overflow the count.
        s_clock_ticks = std::min(s_clock_ticks + 1, kRoutineClockHeld);
    }
    s_task.wake();
}

void routine_end_by_manual_drive() { set_self_control_index(0); }

// The switch goes off before the task is closed; clearing s_config_requested lets a later call ask
// for the configuration again.
void routines_close() {
    s_self_control_switch.store(false);
    s_task.close();
    s_config_requested.store(false);
    {
        std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
        for (action_t& a : s_automatic_data) a = action_t{};
        s_last_action_id = -1;
    }
    {
        std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
        s_routine = routine_steps_t{};
    }
    reset_clock(true);
}
