#include "maintenance/apt.h"

#include <unistd.h>

#include "core/command_runner.h"
#include "core/mylog.h"
#include "core/service_status.h"

std::vector<std::string> apt_argv(const std::vector<std::string>& apt_args, bool running_as_root) {
    // sudo resets the environment, so the front end is set by env(1) inside it.
    std::vector<std::string> argv{"env", "DEBIAN_FRONTEND=noninteractive", "apt-get"};
    argv.insert(argv.end(), apt_args.begin(), apt_args.end());
    return privileged_argv(argv, running_as_root);
}

int run_apt(const std::vector<std::string>& apt_args, std::chrono::milliseconds timeout, const char* log_prefix) {
    const std::vector<std::string> argv = apt_argv(apt_args, ::geteuid() == 0);
    if (log_prefix != nullptr) my_zlog_info("%s%s", log_prefix, command_describe(argv).c_str());
    // An install at start-up may take longer than the service manager's start-up timeout.
    std::string status = "installing packages: apt-get";
    for (const std::string& a : apt_args) status += " " + a;
    service_status_waiting(status.c_str(), timeout.count());
    CommandOptions options;
    options.timeout = timeout;
    options.capture_stdout = false;
    return run_command(argv, options).status;
}

int apt_install_package(const std::string& package, const char* log_prefix) {
    const int update = run_apt({"update"}, kAptUpdateTimeout, log_prefix);
    if (update != 0) return update;
    return run_apt({"install", "-y", package}, kAptInstallTimeout, log_prefix);
}
