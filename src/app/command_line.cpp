/*
 * Parses the agent's arguments into a command_line_t and builds the help, version and check-config
 * texts that main prints. Parsing resets the result and walks argv once: help outranks version,
 * which outranks check-config, whatever their order, and --config takes the next argument or the
 * text after "=". The check reads the file the agent would read, adds the TLS-file problems, and
 * returns the status main exits with.
 */
#include "app/command_line.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "app/build_info.h"
#include "core/mqtt_tls_files.h"
#include "core/settings.h"

int command_line_parse(int argc, char** argv, command_line_t& out, std::string& error) {
    // Reset first so nothing carries over from a reused struct; with no flags the action stays
    // run.
    out = command_line_t{};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            out.action = cli_action::help;
        } else if (std::strcmp(arg, "--version") == 0) {
            // Help wins when both are asked for: it is the more useful answer.
            if (out.action != cli_action::help) out.action = cli_action::version;
        } else if (std::strcmp(arg, "--check-config") == 0) {
            // Only replaces run, so "--version --check-config" still prints the version.
            if (out.action == cli_action::run) out.action = cli_action::check_config;
        } else if (std::strcmp(arg, "--config") == 0) {
            // A missing or empty next argument is an error rather than an empty path.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = "--config needs a file name";
                return -1;
            }
            // The pre-increment consumes the value so it is not parsed as an argument; with
            // repeated --config the last one wins.
            out.config_arg = argv[++i];
        } else if (std::strncmp(arg, "--config=", 9) == 0 && arg[9] != '\0') {
            // Reached only when something follows the "=": a bare "--config=" falls through to the
            // unknown-argument error.
            out.config_arg = arg + 9;
        } else {
            error = std::string("unknown argument '") + arg + "' (see vehicle-agent --help)";
            return -1;
        }
    }
    return 0;
}

std::string command_line_usage() {
    return "Usage: vehicle-agent [--config FILE] [--check-config] [--help] [--version]\n"
           "\n"
           "The on-board agent of a remote-controlled vehicle: takes commands over MQTT\n"
           "and the local socket and drives the board's pins for the vehicle's model.\n"
           "\n"
           "  --config FILE   read the settings from FILE (default: $VEHICLE_AGENT_CONFIG,\n"
           "                  else the built-in defaults)\n"
           "  --check-config  check the settings file, list every problem with its key and\n"
           "                  line, print the effective settings (secrets as ***) and exit:\n"
           "                  0 when usable, 78 when not; touches neither board nor network\n"
           "  --help          show this text and exit\n"
           "  --version       show the version and the build's git revision and exit\n"
           "\n"
           "Exit status: 0 after SIGTERM/SIGINT/SIGHUP, 64 bad command line, 78 unusable settings,\n"
           "71 no signal thread, 248..255 a failed start-up step (see the README).\n";
}

std::string command_line_version() {
    return std::string("vehicle-agent ") + build_project_version() + " (git " + build_git_revision() + ")\n";
}

int command_line_check_config(const std::string& config_arg, std::string& report, std::string& problems,
                              std::string& warnings) {
    const std::string path = settings_config_path(config_arg);
    Settings s;
    std::vector<std::string> found;
    // Only a named file is checked; otherwise s stays as constructed and only the TLS check below
    // can add problems.
    if (!path.empty()) settings_check_file(path, s, found);
    // Files the settings name but the agent could not use: with mqtt_tls on,
    // the brokers would never be reached.
    const std::string where = path.empty() ? "built-in defaults" : path;
    for (const std::string& p : mqtt_tls_problems(s)) found.push_back(where + ": " + p);
    if (path.empty()) {
        report = "# no configuration file given: built-in defaults\n";
    } else if (found.empty()) {
        report = "# " + path + ": no problems\n";
    } else {
        // The count includes the TLS problems, e.g. one bad key and one unusable TLS file give "2
        // problem(s)".
        report = "# " + path + ": " + std::to_string(found.size()) + " problem(s); valid keys shown as read\n";
    }
    report += settings_describe(s);
    problems.clear();
    for (const std::string& p : found) problems += p + "\n";
    // Not a problem (the agent runs), but whoever knows the defaults knows these.
    warnings.clear();
    for (const std::string& key : settings_builtin_secrets(s))
        warnings += where + ": warning: " + key + " is the built-in value, the same on every unconfigured agent\n";
    // The file holds every secret: only root (and its group) should read it.
    struct stat st{};
    // A failed stat skips this check silently; like every warning it never changes the exit
    // status.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0)
        warnings += path + ": warning: readable by every user of the board, secrets included; run: chmod 640 " + path + "\n";
    // Only problems decide the status: 0, or 78 as main's exit code.
    return found.empty() ? 0 : kExitConfigError;
}
