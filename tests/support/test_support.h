// Helpers shared by the tests: temporary board roots, file I/O, environment
// and PATH changes that undo themselves.
#pragma once

#include <optional>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// Polls `done` every 100 ms until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
std::vector<std::string> read_lines(const std::string& path);
// The same, leaving out a last line without its newline: a file another
// thread is appending to can show half a line (a write crossing a page
// boundary becomes visible a page at a time).
std::vector<std::string> read_complete_lines(const std::string& path);
// Writes (creating parent directories); mode applies when non-zero.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0);
void make_dirs(const std::string& path);
// Occurrences of needle in text (overlapping ones counted).
int count_of(const std::string& text, const std::string& needle);

// Sets (or unsets with nullptr) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_old_;
};

// Pins the time zone to UTC for a scope, so that local dates in file names
// and log stamps are the same on every machine.
class ScopedUtc {
public:
    ScopedUtc();
    ~ScopedUtc();
    ScopedUtc(const ScopedUtc&) = delete;
    ScopedUtc& operator=(const ScopedUtc&) = delete;

private:
    std::optional<ScopedEnv> tz_;
};

// Puts tests/fakes (the fake system programs) first on PATH for a scope, with
// FAKE_LOG naming the file each fake appends its argv to (one line per call).
class FakePrograms {
public:
    explicit FakePrograms(const std::string& log_path);
    const std::string& log_path() const { return log_; }
    // The logged calls, one line each: program name and its arguments separated by '\x1f'.
    std::vector<std::vector<std::string>> calls() const;

private:
    std::string log_;
    ScopedEnv path_;
    ScopedEnv log_env_;
};

// A temporary board root with the fake system programs first on PATH (time
// synchronised, sudo succeeding) and the logger opened in it. Destruction
// closes the logger and restores the default settings.
class LoggedBoardRoot {
public:
    LoggedBoardRoot();
    ~LoggedBoardRoot();
    LoggedBoardRoot(const LoggedBoardRoot&) = delete;
    LoggedBoardRoot& operator=(const LoggedBoardRoot&) = delete;

    // Installs `s` with root_dir pointing here and opens the logger; returns mylog_init's result.
    int open(Settings s = {});
    const TempDir& root() const { return root_; }
    // A second directory for test files that are not part of the board.
    const TempDir& scratch() const { return scratch_; }
    // The fake programs run so far (the logger's start-up ones included).
    std::vector<std::vector<std::string>> fake_calls() const { return fakes_.calls(); }

private:
    TempDir root_;
    TempDir scratch_;
    FakePrograms fakes_;
    ScopedEnv ntp_;
    ScopedEnv sudo_status_;
};

}  // namespace testsupport
