// Backend over the board vendor's libwiringPi.so. The library is loaded with
// dlopen rather than linked, so the same binary starts on machines without it
// (there "auto" falls back to the simulator) and tests can load a stand-in.
#pragma once

#include <memory>
#include <string>

#include "platform/board_io.h"

class BoardIoWiringPi final : public BoardIo {
public:
    // Loads `soname` and resolves the ten functions (and wiringPiISR when
    // the library has it). Null with `error` naming
    // the library, or the missing function, together with dlerror()'s text.
    static std::unique_ptr<BoardIoWiringPi> load(const std::string& soname, std::string& error);
    ~BoardIoWiringPi() override;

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
    // -1 when the library has no wiringPiISR (it is not required to load).
    int wiringPiISR(int pin, int edge, pin_edge_fn on_edge) override;
    const char* backend_name() const override { return "wiringpi"; }

private:
    struct Library;  // dlopen handle and the resolved entry points
    explicit BoardIoWiringPi(std::unique_ptr<Library> lib);
    std::unique_ptr<Library> lib_;
};
