#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "actuation/actuation.h"
#include "actuation/drive_commands.h"
#include "app/message_table.h"
#include "core/control_watchdog.h"
#include "core/settings.h"
#include "device/device_id.h"
#include "platform/board_io.h"
#include "platform/board_io_sim.h"

namespace fuzzsupport {

namespace {

constexpr int kSoundDevicesMessage = 5;
// The WiFi messages: 2003 and 2007 ignore their bodies and only run nmcli,
// 2008 and 2009 queue work that runs nmcli on the WiFi worker (a delete waits
// 2 s first). Their body parsing is fuzzed on its own (wifi_body_fuzz).
constexpr int kWifiMessages[] = {2003, 2007, 2008, 2009};

// The simulated board, with every write checked against what the model set
// up: a hardware-PWM count within the pin's range, a soft-PWM duty within its
// range, a digital level of 0 or 1 on an output of the model. Anything else would reach a
// motor or servo of a real vehicle, so the run stops with the offending call.
class CheckedBoard final : public BoardIo {
public:
    int wiringPiSetup() override { return sim_.wiringPiSetup(); }
    void pinMode(int pin, int mode) override { sim_.pinMode(pin, mode); }
    void pullUpDnControl(int pin, int pud) override { sim_.pullUpDnControl(pin, pud); }
    int digitalRead(int pin) override { return sim_.digitalRead(pin); }
    void pwmSetClock(int pin, int divisor) override { sim_.pwmSetClock(pin, divisor); }
    void pwmSetRange(int pin, unsigned int range) override { sim_.pwmSetRange(pin, range); }
    int softPwmCreate(int pin, int initial, int range) override { return sim_.softPwmCreate(pin, initial, range); }
    const char* backend_name() const override { return "checked sim"; }

    void digitalWrite(int pin, int value) override {
        const BoardIoSim::PinState s = sim_.pin_state(pin);
        if (value != 0 && value != 1) reject("digitalWrite", pin, value, "level is neither 0 nor 1");
        // Models 103 and 104 list pin 20 both as an output and as an end-stop
        // input (the input set-up comes last); a pin command for it writes the
        // level as on the vehicles in the field, so an output of the model's
        // list passes whatever its mode.
        if (s.mode != PIN_MODE_OUTPUT && !s.soft_pwm && !actuation_is_output_pin(pin))
            reject("digitalWrite", pin, value, "pin is not an output");
        sim_.digitalWrite(pin, value);
    }
    void pwmWrite(int pin, int value) override {
        const BoardIoSim::PinState s = sim_.pin_state(pin);
        if (s.mode != PIN_MODE_PWM_OUTPUT || s.pwm_range < 0) reject("pwmWrite", pin, value, "pin not set up for PWM");
        if (value < 0 || value > s.pwm_range) reject("pwmWrite", pin, value, "count outside the pin's range");
        sim_.pwmWrite(pin, value);
    }
    void softPwmWrite(int pin, int value) override {
        const BoardIoSim::PinState s = sim_.pin_state(pin);
        if (!s.soft_pwm) reject("softPwmWrite", pin, value, "pin has no soft PWM");
        if (value < 0 || value > s.soft_range) reject("softPwmWrite", pin, value, "duty outside the pin's range");
        sim_.softPwmWrite(pin, value);
    }

private:
    [[noreturn]] static void reject(const char* op, int pin, int value, const char* why) {
        fuzzsupport::fail("checked board: %s(pin %d, %d): %s (model %d)", op, pin, value, why, g_device_type.load());
    }

    BoardIoSim sim_{"", ""};
};

constexpr const char* kDeviceNumber = "01010000000001";

std::string s_root;
int s_report_fd = STDERR_FILENO;
int s_model = -1;  // -1: nothing selected or cleared yet

void write_device_number() { write_file(device_id_path(), kDeviceNumber, std::strlen(kDeviceNumber)); }

void at_exit() {
    // The selected model's background task must end before the statics it uses go.
    actuation_end_tasks();
    std::error_code ignored;
    if (!s_root.empty()) std::filesystem::remove_all(s_root, ignored);
}

}  // namespace

// New models go at the end: a seed's first byte keeps meaning the same model.
const int kModels[] = {0,   101, 102, 103, 104, 105, 106, 403, 501, 107, 202,
                       203, 204, 206, 207, 301, 302, 401, 404, 405, 406, 502};
const int kModelCount = static_cast<int>(std::size(kModels));

void message_table_install() {
    static std::vector<dispatch_row_t> rows;
    if (rows.empty()) {
        const dispatch_row_t* table = message_table();
        for (size_t i = 0; i < message_table_size(); ++i) {
            const int type = table[i].type;
            if (type == kSoundDevicesMessage) continue;
            if (std::find(std::begin(kWifiMessages), std::end(kWifiMessages), type) != std::end(kWifiMessages)) continue;
            rows.push_back(table[i]);
        }
    }
    dispatch_install(rows.data(), rows.size());
}

void board_root_init() {
    if (!s_root.empty()) return;
    const int report_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (report_fd >= 0) s_report_fd = report_fd;
    // Every program a handler runs must be a fake that only logs its argv.
    const char* old_path = std::getenv("PATH");
    const std::string path = std::string(VA_FAKES_DIR) + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("FAKE_SUDO_STATUS", "0", 0);

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/va-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) fail("mkdtemp %s: %s", dir.c_str(), std::strerror(errno));
    s_root = dir;
    Settings s;
    s.root_dir = s_root;
    s.board_io = "sim";
    s.skip_startup_waits = true;
    settings_replace(s);
    std::filesystem::create_directories(std::filesystem::path(device_id_path()).parent_path());
    write_device_number();
    std::atexit(at_exit);
}

const std::string& board_root() { return s_root; }

void board_install_checked() { board_install(std::make_unique<CheckedBoard>()); }

void model_select(int model) {
    if (model == s_model) return;
    actuation_end_tasks();
    actuation_deselect();
    control_watchdog_reset();
    board_install_checked();
    if (model != 0) device_init(model);
    s_model = model;
}

int model_selected() { return s_model; }

void board_root_restore() {
    const std::string backups = device_backup_dir();
    if (::access(backups.c_str(), F_OK) != 0) return;
    std::filesystem::remove_all(backups);
    write_device_number();
}

void fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    dprintf(s_report_fd, "fuzz check failed: %s\n", text);
    std::abort();
}

void check(bool ok, const char* what, const std::string& detail) {
    if (!ok) fail("%s (%s)", what, detail.c_str());
}

void write_file(const std::string& path, const char* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (fd < 0 || ::close(fd) != 0 || !ok) fail("writing %s: %s", path.c_str(), std::strerror(errno));
}

}  // namespace fuzzsupport
