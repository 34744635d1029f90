// Simulated board: keeps every pin's state so tests can inspect it, appends
// one JSON line per operation to a trace file that another process (a
// scenario test) can follow, and takes input levels from a file it re-reads
// whenever the file changes. Edge interrupts come from a thread that watches
// the inputs file's folder (inotify) and compares levels after each rewrite.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_io.h"
#include "platform/file_stamp.h"

class BoardIoSim final : public BoardIo {
public:
    // What the simulator remembers of one pin (-1: never set).
    struct PinState {
        int mode = -1;
        int pud = -1;
        int level = 0;             // last digitalWrite
        int pwm_value = 0;         // last pwmWrite, in counts
        int clock_divisor = -1;
        long pwm_range = -1;
        bool soft_pwm = false;     // softPwmCreate was called
        int soft_range = 0;
        int soft_duty = 0;         // last softPwmWrite (or the initial value)
    };

    // trace_path "" writes no trace; inputs_path "" makes every input read 1.
    BoardIoSim(const std::string& trace_path, const std::string& inputs_path);
    ~BoardIoSim() override;
    // Why the trace file could not be opened ("" when it was, or none was asked for).
    const std::string& open_error() const { return open_error_; }

    int wiringPiSetup() override;
    void pinMode(int pin, int mode) override;
    void pullUpDnControl(int pin, int pud) override;
    void digitalWrite(int pin, int value) override;
    int digitalRead(int pin) override;
    void pwmSetClock(int pin, int divisor) override;
    void pwmSetRange(int pin, unsigned int range) override;
    void pwmWrite(int pin, int value) override;
    int softPwmCreate(int pin, int initial, int range) override;
    void softPwmWrite(int pin, int value) override;
    // on_edge runs on the watcher thread after the rewrite of the inputs
    // file that took the pin through the edge. -1 when the folder cannot be
    // watched. Without an inputs file every input stays high: no edges.
    int wiringPiISR(int pin, int edge, pin_edge_fn on_edge) override;
    const char* backend_name() const override { return "sim"; }
    // The trace shows the seal as {"op":"seal"} and each refused write as
    // "refused:" followed by the operation's name.
    void on_sealed() override;
    void on_write_refused(const char* op, int pin, long long value) override;

    // Inspection for tests.
    PinState pin_state(int pin) const;
    int mode(int pin) const { return pin_state(pin).mode; }
    int level(int pin) const { return pin_state(pin).level; }
    int pwm_value(int pin) const { return pin_state(pin).pwm_value; }
    int soft_duty(int pin) const { return pin_state(pin).soft_duty; }

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    template <class Update>
    void update_pin(int pin, Update update);
    void trace(const char* op, int pin, long long value);
    int input_level(int pin);
    void reload_inputs_if_changed();
    bool start_edge_watcher_locked();
    void watch_inputs_folder();
    void deliver_edges();

    // One registered interrupt and the level its pin had when last looked at.
    struct EdgeWatch {
        int pin;
        int edge;
        pin_edge_fn on_edge;
        int level;
    };

    mutable std::mutex pins_mutex_;  // guards pins_
    std::map<int, PinState> pins_;

    std::mutex trace_mutex_;  // one whole line at a time, in time order
    std::unique_ptr<std::FILE, FileCloser> trace_file_;

    std::mutex inputs_mutex_;  // guards the fields below
    std::string inputs_path_;
    std::string open_error_;
    FileStamp inputs_stamp_;  // the inputs file as last read; any change means re-read
    std::map<int, int> inputs_;

    // Taken before inputs_mutex_ when both are needed; never held while an
    // edge callback runs.
    std::mutex edges_mutex_;  // guards edge_watches_ and the watcher's start
    std::vector<EdgeWatch> edge_watches_;
    std::thread watcher_;
    // Owned by this object, closed by the destructor after the watcher ended.
    int inotify_fd_ = -1;
    int stop_fd_ = -1;  // an eventfd: written to end the watcher
};
