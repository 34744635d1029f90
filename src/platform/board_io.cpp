// Backend choice and the process-wide board.
#include "platform/board_io.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/board_io_sim.h"
#include "platform/board_io_wiringpi.h"

namespace {

std::mutex g_library_mutex;  // guards g_library_name
std::string g_library_name = "libwiringPi.so";

std::string library_name() {
    std::lock_guard<std::mutex> lock(g_library_mutex);
    return g_library_name;
}

// Installed once at start-up before the threads run; the atomic pointer makes
// the publication visible to them without a lock on every pin call.
std::unique_ptr<BoardIo> g_board_owner;
std::atomic<BoardIo*> g_board{nullptr};

}  // namespace

void board_io_set_library_name(const std::string& soname) {
    std::lock_guard<std::mutex> lock(g_library_mutex);
    g_library_name = soname;
}

std::unique_ptr<BoardIo> board_io_create(const std::string& backend, const std::string& trace_path,
                                         const std::string& inputs_path, std::string& error,
                                         std::string& warning) {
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
    std::string soname = library_name();
    std::string load_error;
    if (auto io = BoardIoWiringPi::load(soname, load_error)) return io;
    if (backend == "wiringpi") {
        error = load_error;
        return nullptr;
    }
    warning = "wiringPi 库无法加载 (" + load_error + ")，使用模拟板";
    return make_sim();
}

BoardIo& board() {
    BoardIo* io = g_board.load(std::memory_order_acquire);
    if (io == nullptr) {
        // A start-up ordering bug: better to stop here than drive no pins silently.
        std::fputs("board(): no board I/O installed\n", stderr);
        std::abort();
    }
    return *io;
}

void board_install(std::unique_ptr<BoardIo> io) {
    g_board.store(io.get(), std::memory_order_release);
    g_board_owner = std::move(io);
}

bool board_installed() { return g_board.load(std::memory_order_acquire) != nullptr; }
