// Model 403, the positioning tag reader (no camera, no drive). Selection
// sets its pins up; it takes no drive, pin or stop commands (those entry
// points report it as not found). Its service thread starts continuous
// output on the locator, reassembles the reports from the line, keeps the
// last position of every tag and publishes them about twice a second. An
// adapter that goes away is opened again once a second and restarted.
#include "actuation/models/gps0403.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/serial_devices.h"
#include "actuation/report_topics.h"
#include "core/log_limit.h"
#include "core/mylog.h"

namespace {

constexpr int kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};
constexpr int kSoftPwmPins[] = {27};

constexpr int64_t kPassPeriodUs = 10000;
constexpr int kPublishEveryPasses = 51;  // about 0.5 s

SerialPort s_pg_serial;
PoolTask s_service;

int send_frame(const std::vector<uint8_t>& frame) {
    switch (s_pg_serial.write_all(frame.data(), frame.size())) {
        case serial_io_t::kOk: return 0;
        case serial_io_t::kNotOpen: LOG_LIMITED(error, "Error: Port not open."); return -1;
        default: LOG_LIMITED(error, "Error: Write failed - %s", std::strerror(errno)); return -1;
    }
}

// Opens the line and starts continuous output; 0 or -1.
int start_output() {
    if (serial_open_reported(s_pg_serial, serial_port_setting(), kLocatorBaud) != 0) return -1;
    return send_frame(locator_start_frame());
}

void service_loop(PoolTask& task) {
    my_zlog_info("设备为串口打开设备");
    if (start_output() != 0) {
        my_zlog_error("串口启动失败");
        if (s_pg_serial.is_open()) send_frame(locator_stop_frame());
        serial_close_reported(s_pg_serial);
        return;
    }
    my_zlog_info("串口启动成功");
    locator_reassembly_t frames;
    locator_positions_t table;
    int passes = 0;
    int64_t next_reopen_us = 0;
    serial_service_every(task, kPassPeriodUs, [&] {
        if (serial_reopen_due(s_pg_serial, next_reopen_us)) {
            frames.pending.clear();  // half a frame from before the break would never complete
            if (start_output() == 0) LOG_LIMITED(info, "串口启动成功");
        }
        uint8_t data[1024];
        size_t got = 0;
        s_pg_serial.read(data, sizeof data, 0, got);
        for (const std::vector<uint8_t>& frame : locator_frames_feed(frames, data, got))
            locator_apply_frame(table, frame);
        if (++passes >= kPublishEveryPasses) {
            passes = 0;
            const std::string topic = actuation_positioning_topic();
            if (!topic.empty()) locator_publish(table, topic);
        }
    });
    if (s_pg_serial.is_open()) send_frame(locator_stop_frame());
    serial_close_reported(s_pg_serial);
}

void pg0403_serial_run() { serial_service_start(s_service, service_loop, "gps0403_serial"); }

void gps0403_close() { s_service.close(); }

}  // namespace

extern constinit const model_t k_gps0403_model = {
    .code = "0403",
    .id = 403,
    .registry_index = 18,
    .selection_log = "使用定位设备",
    .display_name = "定位器",
    .name = "gps0403",
    .output_pins = kOutputs,
    .pwm_pins = kSoftPwmPins,
    .setup = physics_pwm_init,
    .start = hardware_pwm_neutral,
    .close = gps0403_close,
    .clear_state = gps0403_close,
    .serial_loop = pg0403_serial_run,
};
