// Logging: one dated file under the board's log directory, written through
// zlog with a configuration generated at start. Before the library is open
// only log_early writes (standard error and, once named, the log file).
#pragma once

#include <string>

// 0 success, 1 configuration file cannot be written, 2 library cannot be opened.
int mylog_init();
int my_log_close();

void my_zlog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// level: "INFO", "WARN", ... written as "%s [%s] %s\n".
void log_early(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Deletes logs older than 30 days, larger than 200 MB, and the old "log.log".
void check_and_delete_log();

// 1 when timedatectl reports the clock as network-synchronised, else 0.
int network_time_is_synchronized();

// Called by mylog_init before the file is named: a board without a
// battery-backed clock starts with a wrong date, so this asks for network time
// and waits for it, at most 15 checks one second apart (through clock_get()).
// Returns at once when the clock is already synchronised.
void mylog_wait_for_network_time();

// Closes the library and forgets the log file path, so that the next
// mylog_init starts from nothing (tests initialise several times per process).
void mylog_reset();

// The board's log directory, resolved under root_dir (the dated files and
// the retention sweep both live there).
std::string mylog_directory();

// The log file path of this run ("" before mylog_init).
const char* mylog_file_path();
