// Shared fixture of the actuation tests: a fresh simulated board per test
// (with a trace file for the order of writes and an inputs file for the end
// stops), the actuation state cleared before and after, and a view of the
// real log for the tests that check log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actuation/actuation.h"
#include "actuation/model.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "platform/board_io_sim.h"
#include "support/test_support.h"

namespace actuation_test {

// The real logger, writing into a temporary board root, seen from the moment
// this object is made. Opening the logger runs fake programs, which is slow,
// so it is opened once per test binary (again only if someone closed it) and
// each ScopedLog reads only the lines written during its own life.
class ScopedLog {
public:
    // Repeated lines start a fresh window here (core/log_limit.h), so the
    // lines of this object's life are written rather than counted, and the
    // counts left from before are written before it starts reading.
    ScopedLog() {
        log_limit_flush_all();
        first_line_ = all_lines().size();
    }
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;

    // Every line written since construction.
    std::vector<std::string> lines() const {
        std::vector<std::string> all = all_lines();
        if (first_line_ >= all.size()) return {};
        return std::vector<std::string>(all.begin() + static_cast<long>(first_line_), all.end());
    }

    // Messages written since construction at `level` ("ERROR", "INFO", ...).
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        const std::string tag = "[" + level + "] ";
        for (const std::string& line : lines()) {
            const size_t at = line.find(tag);
            if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
        }
        return out;
    }

private:
    static std::vector<std::string> all_lines() { return testsupport::read_lines(open_shared_log()); }

    static std::string open_shared_log() {
        static testsupport::TempDir root;  // kept until the binary exits
        if (*mylog_file_path() != '\0') return mylog_file_path();
        testsupport::TempDir scratch;
        testsupport::FakePrograms fakes{scratch / "calls.log"};
        testsupport::ScopedEnv ntp{"FAKE_NTP_SYNC", "yes"};
        testsupport::ScopedEnv sudo{"FAKE_SUDO_STATUS", "0"};
        Settings s;
        s.root_dir = root.path();
        settings_replace(s);
        testing::internal::CaptureStderr();  // the start-up banner
        const int rc = mylog_init();
        testing::internal::GetCapturedStderr();
        // The file is named now; the other tests expect the default settings.
        settings_replace(Settings{});
        EXPECT_EQ(rc, 0);
        return mylog_file_path();
    }

    size_t first_line_ = 0;
};

class ActuationTest : public testing::Test {
protected:
    ActuationTest() {
        reset();
        board_install(std::make_unique<BoardIoSim>(tmp_ / "trace.jsonl", tmp_ / "inputs"));
    }
    ~ActuationTest() override { reset(); }

    static void reset() {
        actuation_deselect();
    }

    BoardIoSim& sim() { return static_cast<BoardIoSim&>(board_backend()); }

    // Input levels for the simulated board ("PIN VALUE" lines); unlisted pins
    // read 1. The simulator notices a rewrite by size, inode and mtime; two
    // quick rewrites can share an mtime, so a growing filler line (skipped by
    // the reader) makes every version a different size.
    void set_inputs(const std::string& lines) {
        ++inputs_version_;
        testsupport::write_file(tmp_ / "inputs", lines + "#" + std::string(inputs_version_, '.') + "\n");
    }

    // Board operations after the first `mark` (see mark()) as "op pin value",
    // oldest first. Reads are left out unless asked for, so a sequence shows
    // only what was driven.
    std::vector<std::string> trace_after(size_t mark, bool with_reads = false) const {
        std::vector<std::string> out;
        const std::vector<std::string> lines = testsupport::read_complete_lines(tmp_ / "trace.jsonl");
        for (size_t i = mark; i < lines.size(); ++i) add_trace_op(lines[i], with_reads, out);
        return out;
    }
    // The same for long runs: only the lines past `offset` (bytes into the
    // trace) are read, and `offset` moves past them.
    std::vector<std::string> trace_from_offset(std::streamoff& offset, bool with_reads = false) const {
        std::vector<std::string> out;
        std::ifstream in(tmp_ / "trace.jsonl");
        in.seekg(offset);
        for (std::string line; std::getline(in, line) && !in.eof();) {
            offset += static_cast<std::streamoff>(line.size()) + 1;
            add_trace_op(line, with_reads, out);
        }
        return out;
    }
    std::vector<std::string> trace() const { return trace_after(0); }
    // The number of operations so far, to pass to trace_after.
    size_t mark() const { return testsupport::read_complete_lines(tmp_ / "trace.jsonl").size(); }

    // Selects a model and returns mark(), so a test sees only its own writes.
    size_t select(int id) {
        device_init(id);
        return mark();
    }
    // The same for a row that is not in the model list (it must outlive the test).
    size_t select_row(const model_t& row) {
        model_select(row);
        return mark();
    }

    testsupport::TempDir tmp_;
    size_t inputs_version_ = 0;

private:
    // One trace line as "op pin value"; reads only when asked for.
    static void add_trace_op(const std::string& line, bool with_reads, std::vector<std::string>& out) {
        long long t_us = 0;
        char op[32] = {};
        int pin = 0;
        long long value = 0;
        if (std::sscanf(line.c_str(), "{\"t_us\":%lld,\"op\":\"%31[A-Za-z]\",\"pin\":%d,\"value\":%lld}", &t_us,
                        op, &pin, &value) != 4) {
            ADD_FAILURE() << "unreadable trace line: " << line;
            return;
        }
        if (!with_reads && std::string(op) == "digitalRead") return;
        out.push_back(std::string(op) + " " + std::to_string(pin) + " " + std::to_string(value));
    }
};

inline drive_command_t drive(int mode, int val, int type = 0) { return drive_command_t{type, mode, val}; }

}  // namespace actuation_test
