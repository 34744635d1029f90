// The turret entry points of the framework: message 4's shot part, the
// start-up step that readies fire cooling, and the angle-limit reading the
// app hands down from the sensors (actuation does not reach into them).
#include <atomic>
#include <mutex>
#include <set>

#include "actuation/actuation.h"
#include "actuation/deselect_parts.h"
#include "actuation/model.h"
#include "core/mylog.h"

namespace {

std::atomic<angle_limit_reader_fn> s_angle_limit_source{nullptr};

// Every pin command of a model without a turret comes here; the line is
// worth reading once, not once per command.
std::mutex s_reported_mutex;
std::set<int> s_reported_ids;  // guarded by s_reported_mutex

bool first_report(int id) {
    std::lock_guard<std::mutex> lock(s_reported_mutex);
    return s_reported_ids.insert(id).second;
}

}  // namespace

void tank_shot_stop_control(int id, int pin, int value) {
    const model_t* row = model_by_id(id);
    if (row == nullptr || row->shot_control == nullptr) {
        if (first_report(id)) my_zlog_error("Error: Device tank stop ID %d not found!", id);
        return;
    }
    row->shot_control(pin, value);
}

int device_shot_cooling_init() {
    const model_t* row = model_selected();
    if (row == nullptr || row->shot_cooling_init == nullptr) return -1;
    my_zlog_info("using %d shot init", row->id);
    row->shot_cooling_init();
    return 0;
}

void actuation_set_angle_limit_source(angle_limit_reader_fn read_limit) { s_angle_limit_source.store(read_limit); }

angle_limit_reader_fn actuation_angle_limit_source() { return s_angle_limit_source.load(); }

void shot_control_forget() {
    std::lock_guard<std::mutex> lock(s_reported_mutex);
    s_reported_ids.clear();
}
