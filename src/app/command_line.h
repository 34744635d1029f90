// The agent's command line, as Debian daemons have it: --help, --version,
// --config FILE and --check-config. Parsing and the informational actions
// are here; main() only picks what to run.
#pragma once

#include <string>

constexpr int kExitUsage = 64;        // EX_USAGE: the command line itself is wrong
constexpr int kExitConfigError = 78;  // EX_CONFIG: the settings file is unusable

enum class cli_action { run, help, version, check_config };

struct command_line_t {
    cli_action action = cli_action::run;
    std::string config_arg;  // value of --config ("" = environment or defaults)
};

// Returns 0, or -1 with `error` naming the offending argument.
int command_line_parse(int argc, char** argv, command_line_t& out, std::string& error);

// The --help text.
std::string command_line_usage();

// The --version text: program, project version and git revision.
std::string command_line_version();

// --check-config: reads the file the agent would read and reports every
// problem (key and line) in `problems`, a warning for each secret still at
// its built-in value and one when the file is readable by other users in
// `warnings`, and the effective settings (secrets as ***) in `report`. Touches neither the board nor the network. Returns 0
// when the file is usable (warnings or not), else kExitConfigError.
int command_line_check_config(const std::string& config_arg, std::string& report, std::string& problems,
                              std::string& warnings);
