// Logging: one dated file under the board's log directory, written through
// zlog with a configuration generated at start. Before the library is open
// only log_early writes (standard error and, once named, the log file).
#pragma once

#include <string>

// The record levels of the agent's log (zlog's info, notice, warn, error, fatal).
enum class LogLevel { info, notice, warn, error, fatal };

// 0 success, 1 configuration file cannot be written, 2 library cannot be opened.
int mylog_init();
int my_log_close();

void my_zlog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One record at `level` whose message is `text` as it is (no formatting).
void my_zlog_write(LogLevel level, const char* text);
// True while the library is open (between a successful mylog_init and my_log_close).
bool mylog_is_open();

// level: "INFO", "WARN", ... written as "%s [%s] %s\n".
void log_early(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Deletes logs older than 30 days, larger than 200 MB, and the old "log.log".
// The file this run writes is never deleted for its age (a run that goes on
// for a month keeps the name of its start date); when it passes 200 MB it is
// deleted and the library starts it again. Lines go through the library when
// it is open, else through log_early.
void check_and_delete_log();
// The hourly sweep: when an hour has passed on the monotonic clock since the
// last sweep (mylog_init's included), starts check_and_delete_log on a
// thread of its own ("log_sweep"), so the caller's loop never waits for the
// directory or an unlink; true when it started one. A sweep still running
// an hour later is not doubled.
bool log_retention_tick();
// Waits for a sweep the tick started (my_log_close and tests).
void log_retention_join();

// For a worker loop, about every 100 ms: writes the repeat counts whose
// window has passed (core/log_limit.h) and starts the hourly retention
// sweep. Takes microseconds; never waits for the disk beyond the few summary
// lines it may write.
void mylog_tick();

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
