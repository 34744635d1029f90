#include "platform/board_io_wiringpi.h"

#include <dlfcn.h>

namespace {

// C signatures of the vendor port. Unlike upstream, this port's pwmSetClock
// and pwmSetRange take the pin first: the clock and range are per pin.
using SetupFn = int (*)();
using PinIntFn = void (*)(int, int);
using ReadFn = int (*)(int);
using RangeFn = void (*)(int, unsigned int);
using SoftCreateFn = int (*)(int, int, int);
using IsrFn = int (*)(int, int, void (*)());

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using DlHandle = std::unique_ptr<void, DlCloser>;

// Looks one function up; on failure writes an error naming it.
template <class Fn>
bool resolve(void* handle, const char* name, const std::string& soname, Fn& out, std::string& error) {
    dlerror();  // clear any stale message so the one below belongs to this lookup
    void* sym = dlsym(handle, name);
    if (sym == nullptr) {
        const char* why = dlerror();
        error = soname + " has no function " + name + ": " + (why ? why : "null symbol");
        return false;
    }
    out = reinterpret_cast<Fn>(sym);
    return true;
}

}  // namespace

struct BoardIoWiringPi::Library {
    DlHandle handle;
    SetupFn setup = nullptr;
    PinIntFn pin_mode = nullptr;
    PinIntFn pull_up_dn = nullptr;
    PinIntFn digital_write = nullptr;
    ReadFn digital_read = nullptr;
    PinIntFn pwm_set_clock = nullptr;
    RangeFn pwm_set_range = nullptr;
    PinIntFn pwm_write = nullptr;
    SoftCreateFn soft_pwm_create = nullptr;
    PinIntFn soft_pwm_write = nullptr;
    IsrFn isr = nullptr;  // optional
};

std::unique_ptr<BoardIoWiringPi> BoardIoWiringPi::load(const std::string& soname, std::string& error) {
    // RTLD_NODELETE: the library's soft-PWM threads keep running its code, so
    // it must stay mapped even after this object (and its handle) is gone.
    DlHandle handle(dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load " + soname + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    auto lib = std::make_unique<Library>();
    void* h = handle.get();
    bool ok = resolve(h, "wiringPiSetup", soname, lib->setup, error) &&
              resolve(h, "pinMode", soname, lib->pin_mode, error) &&
              resolve(h, "pullUpDnControl", soname, lib->pull_up_dn, error) &&
              resolve(h, "digitalWrite", soname, lib->digital_write, error) &&
              resolve(h, "digitalRead", soname, lib->digital_read, error) &&
              resolve(h, "pwmSetClock", soname, lib->pwm_set_clock, error) &&
              resolve(h, "pwmSetRange", soname, lib->pwm_set_range, error) &&
              resolve(h, "pwmWrite", soname, lib->pwm_write, error) &&
              resolve(h, "softPwmCreate", soname, lib->soft_pwm_create, error) &&
              resolve(h, "softPwmWrite", soname, lib->soft_pwm_write, error);
    if (!ok) return nullptr;
    lib->isr = reinterpret_cast<IsrFn>(dlsym(h, "wiringPiISR"));
    lib->handle = std::move(handle);
    return std::unique_ptr<BoardIoWiringPi>(new BoardIoWiringPi(std::move(lib)));
}

BoardIoWiringPi::BoardIoWiringPi(std::unique_ptr<Library> lib) : lib_(std::move(lib)) {}
BoardIoWiringPi::~BoardIoWiringPi() = default;

// The entry points never change after load, so calls from any thread go
// straight through without a lock of ours.
int BoardIoWiringPi::wiringPiSetup() { return lib_->setup(); }
void BoardIoWiringPi::pinMode(int pin, int mode) { lib_->pin_mode(pin, mode); }
void BoardIoWiringPi::pullUpDnControl(int pin, int pud) { lib_->pull_up_dn(pin, pud); }
void BoardIoWiringPi::digitalWrite(int pin, int value) { lib_->digital_write(pin, value); }
int BoardIoWiringPi::digitalRead(int pin) { return lib_->digital_read(pin); }
void BoardIoWiringPi::pwmSetClock(int pin, int divisor) { lib_->pwm_set_clock(pin, divisor); }
void BoardIoWiringPi::pwmSetRange(int pin, unsigned int range) { lib_->pwm_set_range(pin, range); }
void BoardIoWiringPi::pwmWrite(int pin, int value) { lib_->pwm_write(pin, value); }
int BoardIoWiringPi::softPwmCreate(int pin, int initial, int range) {
    return lib_->soft_pwm_create(pin, initial, range);
}
void BoardIoWiringPi::softPwmWrite(int pin, int value) { lib_->soft_pwm_write(pin, value); }
int BoardIoWiringPi::wiringPiISR(int pin, int edge, pin_edge_fn on_edge) {
    return lib_->isr != nullptr ? lib_->isr(pin, edge, on_edge) : -1;
}
