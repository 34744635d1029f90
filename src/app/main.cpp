// vehicle-agent: loads the settings, runs the start-up table and then waits
// for a stop request; all the work happens on the threads the start-up steps
// started. Every way out goes through the stop path, which puts the vehicle
// at rest.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "actuation/actuation.h"
#include "app/command_line.h"
#include "app/message_table.h"
#include "app/native_push_wiring.h"
#include "app/service_notify.h"
#include "app/startup.h"
#include "app/stop_path.h"
#include "audio/prompts.h"
#include "core/publish.h"
#include "core/service_status.h"
#include "core/settings.h"
#include "core/stop.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt_pool.h"
#include "sensors/board_readings.h"

namespace {
constexpr int kExitSignalSetup = 71;  // EX_OSERR: the signal thread cannot start
constexpr int64_t kIdleWaitMs = 3600 * 1000;
}  // namespace

int main(int argc, char** argv) {
    // Peers that vanish mid-write must not kill the agent.
    std::signal(SIGPIPE, SIG_IGN);

    command_line_t cli;
    std::string error;
    if (command_line_parse(argc, argv, cli, error) != 0) {
        std::fprintf(stderr, "vehicle-agent: %s\n", error.c_str());
        return kExitUsage;
    }
    switch (cli.action) {
        case cli_action::help: return std::fputs(command_line_usage().c_str(), stdout), 0;
        case cli_action::version: return std::fputs(command_line_version().c_str(), stdout), 0;
        case cli_action::check_config: {
            std::string report;
            std::string problems;
            std::string warnings;
            const int status = command_line_check_config(cli.config_arg, report, problems, warnings);
            std::fputs(problems.c_str(), stderr);
            std::fputs(warnings.c_str(), stderr);
            std::fputs(report.c_str(), stdout);
            return status;
        }
        case cli_action::run: break;
    }
    if (settings_init(cli.config_arg, error) != 0) {
        std::fprintf(stderr, "vehicle-agent: %s\n", error.c_str());
        return kExitConfigError;
    }
    if (stop_path_install_signals() != 0) {
        std::fprintf(stderr, "vehicle-agent: cannot start the signal thread\n");
        return kExitSignalSetup;
    }
    dispatch_install(message_table(), message_table_size());
    native_push_wire();
    publish_install(mqtt_publish_to_all);
    service_status_install(service_notify_start_status);
    // The tank turret's angle limit reads the sensors' potentiometer zone.
    actuation_set_angle_limit_source(angle_limit);

    const int code = startup_run();
    if (code == 0) {
        if (!stop_requested()) {
            service_notify_ready();
            play_audio_file("connectionSuccessful.mp3");
        }
        while (stop_wait_ms(kIdleWaitMs)) {
        }
    }
    // An abandoned teardown leaves threads running: no destructors then.
    if (!stop_path_run()) _exit(code & 0xff);
    return code & 0xff;
}
