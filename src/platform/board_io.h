// Board I/O: the ten pin operations every actuation module uses, with pin
// numbers in the board GPIO library's numbering. Two backends, chosen at run
// time by the board_io setting: the board's own libwiringPi.so (loaded with
// dlopen, so the same binary runs on the vehicle) and a simulated board that
// keeps pin state, writes a JSON-lines trace and reads inputs from a file.
#pragma once

#include <memory>
#include <string>

enum : int {
    PIN_MODE_INPUT = 0,
    PIN_MODE_OUTPUT = 1,
    PIN_MODE_PWM_OUTPUT = 2,
    PIN_PUD_UP = 2,
    // Edges of an input, as the library numbers them.
    PIN_EDGE_FALLING = 1,
    PIN_EDGE_RISING = 2,
    PIN_EDGE_BOTH = 3,
};

// Called on a thread of the board backend, once per edge; it must return
// quickly and must not call back into the board.
using pin_edge_fn = void (*)();

class BoardIo {
public:
    virtual ~BoardIo() = default;
    virtual int wiringPiSetup() = 0;  // -1 on failure
    virtual void pinMode(int pin, int mode) = 0;
    virtual void pullUpDnControl(int pin, int pud) = 0;
    virtual void digitalWrite(int pin, int value) = 0;
    virtual int digitalRead(int pin) = 0;
    virtual void pwmSetClock(int pin, int divisor) = 0;
    virtual void pwmSetRange(int pin, unsigned int range) = 0;
    virtual void pwmWrite(int pin, int value) = 0;
    virtual int softPwmCreate(int pin, int initial, int range) = 0;
    virtual void softPwmWrite(int pin, int value) = 0;
    // Edge interrupts: calls on_edge each time input `pin` goes through
    // `edge`, so a watcher can sleep instead of polling. 0 registered; -1
    // when this board cannot report edges (the caller polls instead). There
    // is no way to unregister: the library's interrupt threads never end.
    virtual int wiringPiISR(int /*pin*/, int /*edge*/, pin_edge_fn /*on_edge*/) { return -1; }
    virtual const char* backend_name() const = 0;
    // Told when the outputs are sealed (board_seal) and of each write the
    // seal refused, so a simulated board can show both in its trace.
    virtual void on_sealed() {}
    virtual void on_write_refused(const char* /*op*/, int /*pin*/, long long /*value*/) {}
};

// Chooses the backend for a board_io value ("auto", "wiringpi", "sim").
// "auto" loads the library when present, else the simulator and says why in
// `warning`. Returns null with `error` set when "wiringpi" cannot be loaded or
// the name is unknown. trace_path/inputs_path configure the simulator ("" =
// off / all 1); a trace file that cannot be opened is reported in `warning`.
// This layer logs nothing itself: the caller decides where problems go.
std::unique_ptr<BoardIo> board_io_create(const std::string& backend, const std::string& trace_path,
                                         const std::string& inputs_path, std::string& error,
                                         std::string& warning);

// The process-wide board used by the actuation code. Installed once at
// start-up (before any thread uses it); board() must not be called before.
// board() passes every write through the output seal (platform/output_seal.h);
// board_backend() is the installed backend itself, for inspection.
BoardIo& board();
BoardIo& board_backend();
void board_install(std::unique_ptr<BoardIo> io);
bool board_installed();
// Seals the outputs (every thread but the caller's writes are refused from
// now on) and tells the installed backend. Safe before a board is installed.
void board_seal();

// Library name tried by the wiringpi backend (tests point it elsewhere).
void board_io_set_library_name(const std::string& soname);
