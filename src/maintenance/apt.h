// The system package manager for the maintenance steps: apt-get without
// questions, with root rights (sudo -n when the agent is not root, so a
// missing sudo rule fails at once instead of waiting for a password), and a
// time limit so a hung mirror cannot hold start-up or a broker thread for ever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

constexpr std::chrono::minutes kAptUpdateTimeout{5};
constexpr std::chrono::minutes kAptInstallTimeout{20};

// The argument vector of "apt-get <apt_args>" as the agent runs it.
std::vector<std::string> apt_argv(const std::vector<std::string>& apt_args, bool running_as_root);

// Runs apt-get with the arguments; logs "<log_prefix><command line>" at info
// level first when log_prefix is not null. Returns the exit status (-1 when
// it could not start, 128 + 9 after a time-out).
int run_apt(const std::vector<std::string>& apt_args, std::chrono::milliseconds timeout,
            const char* log_prefix = nullptr);

// "apt-get update" then "apt-get install -y <package>"; 0 or the failing status.
int apt_install_package(const std::string& package, const char* log_prefix = nullptr);
