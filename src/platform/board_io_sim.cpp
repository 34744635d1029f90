#include "platform/board_io_sim.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>


BoardIoSim::BoardIoSim(const std::string& trace_path, const std::string& inputs_path)
    : inputs_path_(inputs_path) {
    if (trace_path.empty()) return;
    // Appending keeps what a watching process already read intact.
    trace_file_.reset(std::fopen(trace_path.c_str(), "a"));
    if (!trace_file_) {
        open_error_ = "模拟板轨迹文件 " + trace_path + " 无法打开: " + std::strerror(errno);
    }
}

BoardIoSim::~BoardIoSim() = default;

template <class Update>
void BoardIoSim::update_pin(int pin, Update update) {
    std::lock_guard<std::mutex> lock(pins_mutex_);
    update(pins_[pin]);
}

BoardIoSim::PinState BoardIoSim::pin_state(int pin) const {
    std::lock_guard<std::mutex> lock(pins_mutex_);
    auto it = pins_.find(pin);
    return it == pins_.end() ? PinState{} : it->second;
}

void BoardIoSim::trace(const char* op, int pin, long long value) {
    if (!trace_file_) return;
    std::lock_guard<std::mutex> lock(trace_mutex_);
    // The system-wide monotonic clock, read directly rather than through the
    // test clock, so a process following the trace can line these times up
    // with its own. Read under the lock so lines appear in time order.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t t_us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    std::fprintf(trace_file_.get(), "{\"t_us\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%lld}\n",
                 static_cast<long long>(t_us), op, pin, value);
    // Per line, so a reader never sees half an operation.
    std::fflush(trace_file_.get());
}

int BoardIoSim::wiringPiSetup() {
    trace("wiringPiSetup", -1, 0);
    return 0;
}

void BoardIoSim::pinMode(int pin, int mode) {
    update_pin(pin, [&](PinState& s) { s.mode = mode; });
    trace("pinMode", pin, mode);
}

void BoardIoSim::pullUpDnControl(int pin, int pud) {
    update_pin(pin, [&](PinState& s) { s.pud = pud; });
    trace("pullUpDnControl", pin, pud);
}

void BoardIoSim::digitalWrite(int pin, int value) {
    update_pin(pin, [&](PinState& s) { s.level = value; });
    trace("digitalWrite", pin, value);
}

int BoardIoSim::digitalRead(int pin) {
    int level = input_level(pin);
    trace("digitalRead", pin, level);
    return level;
}

void BoardIoSim::pwmSetClock(int pin, int divisor) {
    update_pin(pin, [&](PinState& s) { s.clock_divisor = divisor; });
    trace("pwmSetClock", pin, divisor);
}

void BoardIoSim::pwmSetRange(int pin, unsigned int range) {
    update_pin(pin, [&](PinState& s) { s.pwm_range = range; });
    trace("pwmSetRange", pin, range);
}

void BoardIoSim::pwmWrite(int pin, int value) {
    update_pin(pin, [&](PinState& s) { s.pwm_value = value; });
    trace("pwmWrite", pin, value);
}

int BoardIoSim::softPwmCreate(int pin, int initial, int range) {
    update_pin(pin, [&](PinState& s) {
        s.soft_pwm = true;
        s.soft_range = range;
        s.soft_duty = initial;
    });
    trace("softPwmCreate", pin, range);
    return 0;
}

void BoardIoSim::softPwmWrite(int pin, int value) {
    update_pin(pin, [&](PinState& s) { s.soft_duty = value; });
    trace("softPwmWrite", pin, value);
}

// An open input has a pull-up, so anything the file does not pin down reads 1.
int BoardIoSim::input_level(int pin) {
    std::lock_guard<std::mutex> lock(inputs_mutex_);
    reload_inputs_if_changed();
    auto it = inputs_.find(pin);
    return it == inputs_.end() ? 1 : it->second;
}

// Checked on every read: a test or scenario rewrites the file while the agent runs.
void BoardIoSim::reload_inputs_if_changed() {
    if (inputs_path_.empty()) return;
    const FileStamp stamp = file_stamp_of(inputs_path_);
    if (stamp == inputs_stamp_) return;
    inputs_stamp_ = stamp;
    inputs_.clear();
    std::ifstream in(inputs_path_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int pin = 0;
        int value = 0;
        // Lines that are not "PIN VALUE" are skipped; any non-zero value is high.
        if (fields >> pin >> value) inputs_[pin] = value != 0 ? 1 : 0;
    }
}
