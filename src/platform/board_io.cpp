// Backend choice and the process-wide board.
#include "platform/board_io.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/board_io_sim.h"
#include "platform/board_io_wiringpi.h"
#include "platform/output_seal.h"

namespace {

std::mutex g_library_mutex;  // guards g_library_name
std::string g_library_name = "libwiringPi.so";

// Returns a copy taken under the lock, so a concurrent board_io_set_library_name cannot change the
// string while board_io_create is using it.
std::string library_name() {
    std::lock_guard<std::mutex> lock(g_library_mutex);
    return g_library_name;
}

// Installed once at start-up before the threads run; the atomic pointer makes
// the publication visible to them without a lock on every pin call.
std::unique_ptr<BoardIo> g_board_owner;
// g_board_owner keeps the backend alive; readers only ever load this raw pointer, which stays null
// until board_install.
std::atomic<BoardIo*> g_board{nullptr};

// SealedBoard's methods and board_backend all resolve the backend through here, so every path
// fails the same way when nothing is installed.
BoardIo& installed_board() {
    BoardIo* io = g_board.load(std::memory_order_acquire);
    if (io == nullptr) {
        // A start-up ordering bug: better to stop here than drive no pins silently.
        std::fputs("board(): no board I/O installed\n", stderr);
        std::abort();
    }
    return *io;
}

// What board() hands out: every call that changes an output (levels, pulses,
// modes, PWM set-up) goes through the output seal; reads go straight through.
class SealedBoard final : public BoardIo {
public:
    // wiringPiSetup, digitalRead, wiringPiISR and backend_name do not go through write(), so the
    // seal never refuses them.
    int wiringPiSetup() override { return installed_board().wiringPiSetup(); }
    void pinMode(int pin, int mode) override {
        write("pinMode", pin, mode, [&](BoardIo& io) { io.pinMode(pin, mode); });
    }
    void pullUpDnControl(int pin, int pud) override {
        write("pullUpDnControl", pin, pud, [&](BoardIo& io) { io.pullUpDnControl(pin, pud); });
    }
    void digitalWrite(int pin, int value) override {
        write("digitalWrite", pin, value, [&](BoardIo& io) { io.digitalWrite(pin, value); });
    }
    int digitalRead(int pin) override { return installed_board().digitalRead(pin); }
    void pwmSetClock(int pin, int divisor) override {
        write("pwmSetClock", pin, divisor, [&](BoardIo& io) { io.pwmSetClock(pin, divisor); });
    }
    void pwmSetRange(int pin, unsigned int range) override {
        write("pwmSetRange", pin, range, [&](BoardIo& io) { io.pwmSetRange(pin, range); });
    }
    void pwmWrite(int pin, int value) override {
        write("pwmWrite", pin, value, [&](BoardIo& io) { io.pwmWrite(pin, value); });
    }
    int softPwmCreate(int pin, int initial, int range) override {
        // Starts at -1 and is only overwritten inside apply, so a refused softPwmCreate reports
        // failure; the refusal records range, not initial.
        int rc = -1;
        write("softPwmCreate", pin, range, [&](BoardIo& io) { rc = io.softPwmCreate(pin, initial, range); });
        return rc;
    }
    void softPwmWrite(int pin, int value) override {
        write("softPwmWrite", pin, value, [&](BoardIo& io) { io.softPwmWrite(pin, value); });
    }
    int wiringPiISR(int pin, int edge, pin_edge_fn on_edge) override {
        return installed_board().wiringPiISR(pin, edge, on_edge);
    }
    const char* backend_name() const override { return installed_board().backend_name(); }

private:
    template <class Write>
    static void write(const char* op, int pin, long long value, Write&& apply) {
        BoardIo& io = installed_board();
        const OutputWriteGuard guard;
        if (guard.allowed()) {
            apply(io);
        } else {
            io.on_write_refused(op, pin, value);
        }
    }
};

// One instance with no state of its own; board() hands the same object to every caller.
SealedBoard g_sealed_board;

}  // namespace

void board_io_set_library_name(const std::string& soname) {
    std::lock_guard<std::mutex> lock(g_library_mutex);
    g_library_name = soname;
}

std::unique_ptr<BoardIo> board_io_create(const std::string& backend, const std::string& trace_path,
                                         const std::string& inputs_path, std::string& error,
                                         std::string& warning) {
    // Appends the trace-open error to warning, with "; " only when warning already holds text.
    auto make_sim = [&]() {
        auto sim = std::make_unique<BoardIoSim>(trace_path, inputs_path);
        if (!sim->open_error().empty()) warning += (warning.empty() ? "" : "; ") + sim->open_error();
        return sim;
    };
    if (backend == "sim") return make_sim();
    if (backend != "wiringpi" && backend != "auto") {
        error = "unknown board_io backend '" + backend + "' (expected auto, wiringpi or sim)";
        return nullptr;
    }
    // Only "wiringpi" and "auto" reach this point; "sim" never tries to load the library.
    std::string soname = library_name();
    std::string load_error;
    if (auto io = BoardIoWiringPi::load(soname, load_error)) return io;
    if (backend == "wiringpi") {
        error = load_error;
        return nullptr;
    }
    // Assigned rather than appended, then make_sim adds any trace error; for example, auto with no
    // library and an unopenable trace yields the load message, then "; ", then the trace error.
    warning = "wiringPi 库无法加载 (" + load_error + ")，使用模拟板";
    return make_sim();
}

BoardIo& board() {
    installed_board();  // aborts before any use when nothing is installed
    return g_sealed_board;
}

BoardIo& board_backend() { return installed_board(); }

void board_install(std::unique_ptr<BoardIo> io) {
    // Published before ownership moves; moving a unique_ptr keeps the pointee, so the stored
    // address stays valid. A second install destroys the previous backend when the owner is
    // replaced.
    g_board.store(io.get(), std::memory_order_release);
    g_board_owner = std::move(io);
}

bool board_installed() { return g_board.load(std::memory_order_acquire) != nullptr; }

void board_seal() {
    // The seal is engaged first; the backend is told only when one is installed, which is what
    // makes an early call harmless.
    output_seal_engage();
    if (BoardIo* io = g_board.load(std::memory_order_acquire)) io->on_sealed();
}
