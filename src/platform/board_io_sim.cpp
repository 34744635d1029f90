/*
 * Simulates the board backend: each pin operation updates a per-pin record under pins_mutex_ and
 * appends one JSON line to the optional trace, while input reads come from a "PIN VALUE" file that
 * is re-read whenever its stamp changes. The first wiringPiISR with an inputs file starts one
 * watcher thread that waits on inotify for the file's folder and on an eventfd. After each rewrite
 * of the file, the watcher compares every watched pin's level with the last one seen and runs the
 * matching callbacks once the lock is released. The destructor signals the eventfd and joins the
 * thread before closing both descriptors.
 */
#include "platform/board_io_sim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>


BoardIoSim::BoardIoSim(const std::string& trace_path, const std::string& inputs_path)
    : inputs_path_(inputs_path) {
    // With no trace path, trace_file_ stays null and trace() returns at once.
    if (trace_path.empty()) return;
    // Appending keeps what a watching process already read intact.
    trace_file_.reset(std::fopen(trace_path.c_str(), "a"));
    if (!trace_file_) {
        // trace_file_ stays null, so no lines are written; board_io_create passes this text on as
        // a warning.
        open_error_ = "模拟板轨迹文件 " + trace_path + " 无法打开: " + std::strerror(errno);
    }
}

BoardIoSim::~BoardIoSim() {
    // Only a started watcher is signalled and joined; the descriptors are closed afterwards, so
    // the watcher never polls a closed one.
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        // An eventfd write of 8 bytes cannot be short; the watcher ends on it.
        [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
        watcher_.join();
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

template <class Update>
void BoardIoSim::update_pin(int pin, Update update) {
    std::lock_guard<std::mutex> lock(pins_mutex_);
    // operator[] inserts a default PinState on a pin's first touch, so unset fields keep their -1
    // or 0 defaults.
    update(pins_[pin]);
}

BoardIoSim::PinState BoardIoSim::pin_state(int pin) const {
    std::lock_guard<std::mutex> lock(pins_mutex_);
    auto it = pins_.find(pin);
    // A pin never touched yields defaults without being inserted into the map.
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
    // For example, tv_sec 5 and tv_nsec 1500 give 5000001 µs.
    const int64_t t_us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    std::fprintf(trace_file_.get(), "{\"t_us\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%lld}\n",
                 static_cast<long long>(t_us), op, pin, value);
    // Per line, so a reader never sees half an operation.
    std::fflush(trace_file_.get());
}

void BoardIoSim::on_sealed() { trace("seal", -1, 0); }

void BoardIoSim::on_write_refused(const char* op, int pin, long long value) {
    const std::string refused = std::string("refused:") + op;
    trace(refused.c_str(), pin, value);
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
    // Reads come only from the inputs file, so a pin's own digitalWrite never changes what it
    // reads back.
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
    // Only range is traced; the initial duty is visible through soft_duty.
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
    // The reload happens under the inputs lock, so a concurrent reader never sees the map half
    // rebuilt.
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
    // If the file cannot be opened, the map stays empty and every input reads 1.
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

int BoardIoSim::wiringPiISR(int pin, int edge, pin_edge_fn on_edge) {
    // Traced even when the registration then fails.
    trace("wiringPiISR", pin, edge);
    std::lock_guard<std::mutex> lock(edges_mutex_);
    // Without an inputs file no watcher starts, yet the call returns 0; the callback simply never
    // runs. edges_mutex_ is held while input_level takes inputs_mutex_, the order the header
    // requires.
    if (!inputs_path_.empty() && !start_edge_watcher_locked()) return -1;
    // The level read now is the baseline against which the first edge is judged.
    edge_watches_.push_back(EdgeWatch{pin, edge, on_edge, input_level(pin)});
    return 0;
}

// The folder, not the file: a rewrite by rename replaces the file's inode.
bool BoardIoSim::start_edge_watcher_locked() {
    // One watcher serves every registration; later calls reuse it.
    if (watcher_.joinable()) return true;
    inotify_fd_ = inotify_init1(IN_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    const std::filesystem::path parent = std::filesystem::path(inputs_path_).parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    // Covers a file closed after writing, renames into or out of the folder, and deletion.
    const uint32_t changes = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    if (inotify_fd_ < 0 || stop_fd_ < 0 || inotify_add_watch(inotify_fd_, folder.c_str(), changes) < 0) return false;
    try {
        watcher_ = std::thread(&BoardIoSim::watch_inputs_folder, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void BoardIoSim::watch_inputs_folder() {
    const std::string name = std::filesystem::path(inputs_path_).filename().string();
    alignas(inotify_event) char events[4096];
    // Index 1 is the stop eventfd.
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop takes priority over any inotify events pending in the same wake-up.
        if (fds[1].revents != 0) return;
        const ssize_t got = ::read(inotify_fd_, events, sizeof events);
        if (got <= 0) continue;
        bool ours = false;
        // Events have variable length: each is the fixed header plus len bytes of name, and only
        // events that carry a name are compared.
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && name == event->name) ours = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // Several events for the file in one read still lead to a single delivery.
        if (ours) deliver_edges();
    }
}

void BoardIoSim::deliver_edges() {
    std::vector<pin_edge_fn> calls;
    {
        std::lock_guard<std::mutex> lock(edges_mutex_);
        for (EdgeWatch& watch : edge_watches_) {
            const int level = input_level(watch.pin);
            // Example: a baseline of 1 with PIN_EDGE_FALLING and a new reading of 0 queues the
            // callback; a further rewrite that still reads 0 queues nothing.
            const bool falling = watch.level != 0 && level == 0;
            const bool rising = watch.level == 0 && level != 0;
            if ((falling && (watch.edge & PIN_EDGE_FALLING)) || (rising && (watch.edge & PIN_EDGE_RISING))) {
                calls.push_back(watch.on_edge);
            }
            // Updated even when the edge was not asked for, so the next comparison starts from the
            // current level.
            watch.level = level;
        }
    }
    // Runs after edges_mutex_ is released, so a callback never executes under the simulator's
    // locks.
    for (pin_edge_fn call : calls) call();
}
