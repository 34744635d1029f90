// The simulated board: its trace lines, its pin state, its inputs file and
// its behaviour under calls from several threads.
#include "platform/board_io_sim.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// One parsed trace line: the microsecond time, the operation name, the pin (-1 for wiringPiSetup,
// which has none) and the logged value.
struct TraceLine {
    long long t_us;
    std::string op;
    int pin;
    long long value;
};

// Trace times are checked against bounds read here, so they must be on the same monotonic
// microsecond scale.
long long monotonic_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Exactly the agreed line shape: a whole line or nothing.
std::optional<TraceLine> parse_trace_line(const std::string& line) {
    // The pattern is anchored at both ends, with a fixed key order and no spaces. The time is
    // unsigned, the pin and value may be negative, and any extra field or text fails the match.
    static const std::regex shape(R"re(^\{"t_us":(\d+),"op":"([A-Za-z]+)","pin":(-?\d+),"value":(-?\d+)\}$)re");
    std::smatch m;
    if (!std::regex_match(line, m, shape)) return std::nullopt;
    return TraceLine{std::stoll(m[1]), m[2], std::stoi(m[3]), std::stoll(m[4])};
}

// Every line must parse. A bad one is reported and left out, so a later count check fails as well.
std::vector<TraceLine> read_trace(const std::string& path) {
    std::vector<TraceLine> out;
    for (const std::string& line : testsupport::read_lines(path)) {
        auto parsed = parse_trace_line(line);
        if (!parsed) {
            ADD_FAILURE() << "malformed trace line: " << line;
            continue;
        }
        out.push_back(*parsed);
    }
    return out;
}

// Times must not decrease from one line to the next, starting at from_us, and none may pass to_us;
// equal stamps are accepted.
void expect_times_in_order(const std::vector<TraceLine>& lines, long long from_us, long long to_us) {
    long long previous = from_us;
    for (const TraceLine& l : lines) {
        EXPECT_GE(l.t_us, previous) << l.op << " on pin " << l.pin;
        EXPECT_LE(l.t_us, to_us) << l.op << " on pin " << l.pin;
        previous = l.t_us;
    }
}

// One line per call, in call order. The value column is what each call logs: the mode or pull for
// pinMode and pullUpDnControl, the level read for digitalRead, and for softPwmCreate the range
// rather than the initial value.
TEST(BoardIoSimTrace, EachOperationWritesOneLineWithItsPinAndValue) {
    struct Case {
        std::function<void(BoardIoSim&)> call;
        const char* op;
        int pin;
        long long value;
    };
    const std::vector<Case> cases = {
        {[](BoardIoSim& b) { b.wiringPiSetup(); }, "wiringPiSetup", -1, 0},
        {[](BoardIoSim& b) { b.pinMode(3, PIN_MODE_OUTPUT); }, "pinMode", 3, 1},
        {[](BoardIoSim& b) { b.pullUpDnControl(5, PIN_PUD_UP); }, "pullUpDnControl", 5, 2},
        {[](BoardIoSim& b) { b.digitalWrite(3, 1); }, "digitalWrite", 3, 1},
        {[](BoardIoSim& b) { b.digitalRead(5); }, "digitalRead", 5, 0},  // level from the inputs file
        {[](BoardIoSim& b) { b.pwmSetClock(2, 480); }, "pwmSetClock", 2, 480},
        {[](BoardIoSim& b) { b.pwmSetRange(21, 1024); }, "pwmSetRange", 21, 1024},
        {[](BoardIoSim& b) { b.pwmWrite(2, 75); }, "pwmWrite", 2, 75},
        {[](BoardIoSim& b) { b.softPwmCreate(7, 0, 29); }, "softPwmCreate", 7, 29},  // the range
        {[](BoardIoSim& b) { b.softPwmWrite(7, 12); }, "softPwmWrite", 7, 12},
    };
    TempDir dir;
    // Pin 5 is listed low, so the digitalRead case logs 0 rather than the default high.
    write_file(dir / "inputs", "5 0\n");
    long long before_us = monotonic_now_us();
    {
        // The simulator is closed before reading, and the time bounds are taken on both sides of
        // its whole life.
        BoardIoSim sim(dir / "trace.jsonl", dir / "inputs");
        for (const Case& c : cases) c.call(sim);
    }
    long long after_us = monotonic_now_us();

    std::vector<TraceLine> lines = read_trace(dir / "trace.jsonl");
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].op);
        EXPECT_EQ(lines[i].op, cases[i].op);
        EXPECT_EQ(lines[i].pin, cases[i].pin);
        EXPECT_EQ(lines[i].value, cases[i].value);
    }
    expect_times_in_order(lines, before_us, after_us);
}

// The earlier text stays first, which shows the file is appended to, and the new line is already
// complete while the simulator is still open.
TEST(BoardIoSimTrace, AppendsToAnExistingTraceAndWritesEachLineAtOnce) {
    TempDir dir;
    write_file(dir / "trace.jsonl", "earlier\n");
    BoardIoSim sim(dir / "trace.jsonl", "");
    sim.digitalWrite(4, 1);
    // Read while the simulator is still open: the line must already be there.
    std::vector<std::string> lines = testsupport::read_lines(dir / "trace.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    auto parsed = parse_trace_line(lines[1]);
    ASSERT_TRUE(parsed.has_value()) << lines[1];
    EXPECT_EQ(parsed->op, "digitalWrite");
}

TEST(BoardIoSimState, RemembersTheLastSettingOfEachPin) {
    // Empty paths give no trace and no inputs file, yet pin state is still kept.
    BoardIoSim sim("", "");
    EXPECT_EQ(sim.wiringPiSetup(), 0);
    sim.pinMode(2, PIN_MODE_PWM_OUTPUT);
    sim.pwmSetClock(2, 480);
    sim.pwmSetRange(2, 1000);
    sim.pwmWrite(2, 75);
    sim.pwmWrite(2, 100);
    sim.pinMode(3, PIN_MODE_OUTPUT);
    sim.digitalWrite(3, 1);
    sim.digitalWrite(3, 0);
    sim.digitalWrite(4, 1);
    EXPECT_EQ(sim.softPwmCreate(7, 5, 100), 0);
    sim.pullUpDnControl(9, PIN_PUD_UP);

    // The clock divisor and range land in the pin's state, while the duty is read through
    // pwm_value; the second pwmWrite replaces the first.
    BoardIoSim::PinState pwm = sim.pin_state(2);
    EXPECT_EQ(pwm.mode, PIN_MODE_PWM_OUTPUT);
    EXPECT_EQ(pwm.clock_divisor, 480);
    EXPECT_EQ(pwm.pwm_range, 1000);
    EXPECT_EQ(sim.pwm_value(2), 100);
    EXPECT_EQ(sim.mode(3), PIN_MODE_OUTPUT);
    EXPECT_EQ(sim.level(3), 0);
    EXPECT_EQ(sim.level(4), 1);  // pins keep their levels apart
    EXPECT_TRUE(sim.pin_state(7).soft_pwm);
    EXPECT_EQ(sim.pin_state(7).soft_range, 100);
    EXPECT_EQ(sim.soft_duty(7), 5);  // the initial value until the first write
    sim.softPwmWrite(7, 60);
    EXPECT_EQ(sim.soft_duty(7), 60);
    EXPECT_EQ(sim.pin_state(9).pud, PIN_PUD_UP);
    EXPECT_EQ(sim.mode(30), -1);  // never touched
}

// Worked case: each line is a pin and a level, and the garbage and blank lines are skipped. "8 5"
// reads as 1. Pins the file does not name read 1, and so does every pin when there is no file or
// it is missing.
TEST(BoardIoSimInputs, PinsTheFileDoesNotListReadHigh) {
    TempDir dir;
    write_file(dir / "inputs", "4 0\nnot a line\n\n6 1\n8 5\n");
    BoardIoSim sim("", dir / "inputs");
    EXPECT_EQ(sim.digitalRead(4), 0);
    EXPECT_EQ(sim.digitalRead(6), 1);
    EXPECT_EQ(sim.digitalRead(8), 1);   // any non-zero level is high
    EXPECT_EQ(sim.digitalRead(11), 1);  // not listed

    BoardIoSim no_file("", "");
    EXPECT_EQ(no_file.digitalRead(4), 1);
    BoardIoSim missing_file("", dir / "absent");
    EXPECT_EQ(missing_file.digitalRead(4), 1);
}

// Each change keeps the other parts of the file's identity as they were, so
// a reader that watched only one of them would miss it.
TEST(BoardIoSimInputs, SeesEveryKindOfChangeToTheFile) {
    // Each case starts from pin 4 low and changes the file in one way. The reader must notice the
    // change even when the size, the mtime or the file's identity stays the same.
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const timespec& old_mtime)> change;
        int expected_level;
    };
    // Sets both access and modification time to the given value, so a rewrite can keep the mtime
    // it had before.
    auto set_mtime = [](const std::string& path, timespec mtime) {
        timespec times[2] = {mtime, mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const std::vector<Case> cases = {
        {"longer, same mtime",
         [&](const std::string& p, const timespec& t) {
             write_file(p, "4 1\n6 0\n");
             set_mtime(p, t);
         },
         1},
        {"replaced by rename, same size and mtime",
         [&](const std::string& p, const timespec& t) {
             write_file(p + ".new", "4 1\n");
             set_mtime(p + ".new", t);
             ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         1},
        {"rewritten in place, same size, later mtime",
         [&](const std::string& p, const timespec& t) {
             write_file(p, "4 1\n");
             // The contents are the same four bytes as before, so only the later mtime shows the
             // rewrite.
             set_mtime(p, timespec{t.tv_sec + 1, t.tv_nsec});
         },
         1},
        {"removed", [](const std::string& p, const timespec&) { std::remove(p.c_str()); }, 1},
        {"rewritten to another low pin",
         [&](const std::string& p, const timespec& t) {
             // Pin 4 stays low in the new contents, so a reader that re-parsed must still report
             // 0.
             write_file(p, "5 0\n4 0\n");
             set_mtime(p, timespec{t.tv_sec + 1, t.tv_nsec});
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "inputs";
        write_file(path, "4 0\n");
        BoardIoSim sim("", path);
        ASSERT_EQ(sim.digitalRead(4), 0);
        struct stat st{};
        // The original mtime is taken after the first read, so each change can restore it or step
        // past it.
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        c.change(path, st.st_mtim);
        EXPECT_EQ(sim.digitalRead(4), c.expected_level);
    }
}

// Worked count: 4 threads, 300 rounds and 2 calls per round give 2400 lines. Times must not
// decrease across all threads' lines together, so stamping a line and appending it must happen as
// one step.
TEST(BoardIoSimConcurrency, ThreadsOnDifferentPinsLeaveWholeLinesInCallOrder) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    constexpr int kFirstPin = 10;
    TempDir dir;
    long long before_us = monotonic_now_us();
    BoardIoSim sim(dir / "trace.jsonl", "");
    {
        // The jthreads join when this block ends, before the after time is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&sim, pin = kFirstPin + t] {
                for (int i = 0; i < kRounds; ++i) {
                    sim.digitalWrite(pin, i & 1);
                    sim.softPwmWrite(pin, i);
                }
            });
        }
    }
    long long after_us = monotonic_now_us();

    std::vector<TraceLine> lines = read_trace(dir / "trace.jsonl");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds * 2));
    expect_times_in_order(lines, before_us, after_us);
    // Per pin, the lines alternate write/duty with the values in call order.
    std::vector<int> next_call(kThreads, 0);
    // Call n of a pin belongs to round n / 2. Even calls are digitalWrite with level round & 1;
    // odd calls are softPwmWrite with duty round.
    for (const TraceLine& l : lines) {
        int t = l.pin - kFirstPin;
        ASSERT_TRUE(t >= 0 && t < kThreads) << "pin " << l.pin;
        int n = next_call[t]++;
        int round = n / 2;
        if (n % 2 == 0) {
            EXPECT_EQ(l.op, "digitalWrite");
            EXPECT_EQ(l.value, round & 1);
        } else {
            EXPECT_EQ(l.op, "softPwmWrite");
            EXPECT_EQ(l.value, round);
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        // The last round is 299, so each pin ends at level 1 and duty 299.
        EXPECT_EQ(sim.level(kFirstPin + t), (kRounds - 1) & 1);
        EXPECT_EQ(sim.soft_duty(kFirstPin + t), kRounds - 1);
    }
}

// Edge interrupts come from the simulator's watcher thread after each
// rewrite of the inputs file. Every step below changes pin 12, so its
// both-edges count tells when the watcher has taken the step.
std::atomic<int> s_falls12{0};
std::atomic<int> s_changes12{0};
std::atomic<int> s_rises13{0};
// wiringPiISR takes plain functions with no argument, so the handlers count into these file-scope
// atomics, which no test resets.
void on_fall12() { s_falls12.fetch_add(1); }
void on_change12() { s_changes12.fetch_add(1); }
void on_rise13() { s_rises13.fetch_add(1); }

// Trace from the empty file, where pin 12 reads high: it falls at steps 1, 3 and 5 and rises at 2,
// 4 and 6, giving six both-edge calls and three falls. Pin 13 falls at step 2 and rises at step 3.
// At step 4 it leaves the file while already high, so it rises only once.
TEST(BoardIoSimInputs, EdgeInterruptsFollowRewritesOfTheFile) {
    TempDir dir;
    const std::string path = dir / "inputs";
    // An empty file lists no pins, so every pin starts high.
    write_file(path, "");
    {
        BoardIoSim sim(dir / "trace.jsonl", path);
        ASSERT_EQ(sim.wiringPiISR(12, PIN_EDGE_FALLING, on_fall12), 0);
        ASSERT_EQ(sim.wiringPiISR(12, PIN_EDGE_BOTH, on_change12), 0);
        ASSERT_EQ(sim.wiringPiISR(13, PIN_EDGE_RISING, on_rise13), 0);
        struct Step {
            const char* what;
            std::function<void()> change;
            int falls12;
            int rises13;
        };
        const std::vector<Step> steps = {
            {"12 falls", [&] { write_file(path, "12 0\n"); }, 1, 0},
            {"12 rises, 13 falls", [&] { write_file(path, "12 1\n13 0\n"); }, 1, 0},
            // Sizes differ from step to step: a rewrite within one mtime tick
            // is told apart by its size.
            {"12 falls, 13 rises", [&] { write_file(path, "12 0\n13 1\n#\n"); }, 2, 1},
            {"replaced by rename",
             [&] {
                 write_file(path + ".new", "12 1\n");
                 ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
             },
             2, 1},
            {"12 falls again", [&] { write_file(path, "12 0\n# other text\n"); }, 3, 1},
            {"removed: every input high again", [&] { std::remove(path.c_str()); }, 3, 1},
        };
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(steps[i].what);
            steps[i].change();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Waits up to 5 s for the (i + 1)th both-edges call on pin 12, the sign that the
            // watcher has handled this step, before the other counts are checked.
            while (s_changes12.load() < static_cast<int>(i) + 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(s_changes12.load(), static_cast<int>(i) + 1);
            EXPECT_EQ(s_falls12.load(), steps[i].falls12);
            EXPECT_EQ(s_rises13.load(), steps[i].rises13);
        }
    }  // the watcher ends with the simulator
    // Only the first line is fixed: the first registration, on pin 12, with the falling edge as
    // its value.
    const std::vector<TraceLine> lines = read_trace(dir / "trace.jsonl");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].op, "wiringPiISR");
    EXPECT_EQ(lines[0].pin, 12);
    EXPECT_EQ(lines[0].value, PIN_EDGE_FALLING);
}

TEST(BoardIoSimInputs, WithoutAnInputsFileEdgesAreAcceptedAndNeverCome) {
    // With no inputs file there is nothing to watch, yet the registration still returns 0 and the
    // pin reads high.
    BoardIoSim sim("", "");
    EXPECT_EQ(sim.wiringPiISR(12, PIN_EDGE_FALLING, on_fall12), 0);
    EXPECT_EQ(sim.digitalRead(12), 1);
}

}  // namespace
