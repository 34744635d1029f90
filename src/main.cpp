// vehicle-agent: loads the settings, runs the start-up table and then idles;
// all further work happens on the threads the start-up steps started.
#include <csignal>
#include <cstdio>
#include <string>

#include "core/settings.h"
#include "core/startup.h"
#include "core/time_util.h"

namespace {
constexpr int kExitConfigError = 78;  // EX_CONFIG: the settings file is unusable
}

int main(int argc, char** argv) {
    // Peers that vanish mid-write must not kill the agent.
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    if (settings_init(argc, argv, error) != 0) {
        std::fprintf(stderr, "vehicle-agent: %s\n", error.c_str());
        return kExitConfigError;
    }
    int code = startup_run();
    if (code != 0) return code & 0xff;
    for (;;) delay_s(3600);
}
