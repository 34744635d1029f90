// The serial-bus models against a pseudo-terminal that plays their
// controller: the ride-on car's 3-byte commands and its controller-silence
// rule, the arm's ASCII frames and jogs, the locator's Modbus frames, and a
// line that hangs up and comes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "actuation/models/arm0502.h"
#include "actuation/models/car0105.h"
#include "actuation/models/gps0403.h"
#include "actuation/report_topics.h"
#include "actuation_fixture.h"
#include "core/clock.h"
#include "core/control_watchdog.h"
#include "pty_peer.h"
#include "support/publish_capture.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;
using actuation_test::PtyPeer;
using actuation_test::ScopedLog;
using Bytes = std::vector<uint8_t>;

// Four 3-byte stop commands, each 0x00, a code from 1 to 4 and 0xFF. The case table below shows
// codes 1 and 2 stopping the forward and backward axis and codes 3 and 4 the left and right one.
// The car is sent all four when its line opens and when the controller falls silent.
const Bytes kAllOff = {0x00, 0x01, 0xFF, 0x00, 0x02, 0xFF, 0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF};
// The frame the tests send as the controller's answer. Its first byte is 0xFF;
// RideOnCarIgnoresFramesWithAnotherMark shows that a frame starting with any other byte does not
// count.
const Bytes kReply = {0xFF, 0x10, 0x20};

// Each test gets its own pseudo-terminal, and the settings' serial port points at its slave, so
// the code under test opens the peer.
class SerialDeviceTest : public ActuationTest {
protected:
    SerialDeviceTest() : no_arm_env_("ARM0502_SERIAL", nullptr) {
        { ScopedLog open_first; }  // opening the log puts the default settings back
        // EXPECT rather than ASSERT, since this runs in a constructor; if it fails, the test runs
        // on against an empty path.
        EXPECT_TRUE(peer_.ok());
        use_port(peer_.path());
    }
    ~SerialDeviceTest() override {
        // Putting the default settings back keeps this test's port from reaching the next test.
        reset();
        settings_replace(Settings{});
    }
    static void use_port(const std::string& path) {
        // The whole settings object is replaced, so every setting except the port goes back to its
        // default.
        Settings s;
        s.serial_port = path;
        settings_replace(s);
    }
    // Polls `done` for up to 3 s.
    template <typename F>
    static bool eventually(F done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last check after the deadline, so a condition met during the final sleep still
        // counts.
        return done();
    }

    // Declared before peer_, so it is built first and destroyed after the terminal.
    testsupport::ScopedEnv no_arm_env_;
    PtyPeer peer_;
};

// ---- ride-on car 105

TEST_F(SerialDeviceTest, RideOnCarCommandsFromDriveValues) {
    select(105);
    ASSERT_EQ(car0105_serial_connect(), 0);
    // Connecting opens the line, which puts the car at rest before any command is sent.
    EXPECT_EQ(peer_.receive(), kAllOff) << "the car is put at rest when the line opens";
    struct Case {
        int mode;
        int val;
        Bytes sent;
    };
    // The active code is 0xF0 plus the mode, but only at or above a threshold: 50 for forward, 45
    // for left and right. Below it, the same mode sends the two stop commands of its axis instead
    // (forward at 49 sends codes 01 and 02). Mode 7 writes nothing.
    const Case cases[] = {
        {1, 50, {0x00, 0xF1, 0xFF}},
        {1, 49, {0x00, 0x01, 0xFF, 0x00, 0x02, 0xFF}},
        {2, 120, {0x00, 0xF2, 0xFF}},
        {2, 0, {0x00, 0x01, 0xFF, 0x00, 0x02, 0xFF}},
        {3, 45, {0x00, 0xF3, 0xFF}},
        {3, 44, {0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF}},
        {4, 45, {0x00, 0xF4, 0xFF}},
        {4, 10, {0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF}},
        {7, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " val " << c.val);
        const drive_command_t command = drive(c.mode, c.val);
        device_walk_control(105, &command);
        // receive waits for 50 ms without a byte, so an empty expectation means nothing was
        // written in that time.
        EXPECT_EQ(peer_.receive(), c.sent);
    }
}

TEST_F(SerialDeviceTest, RideOnCarLogsTheValueOfAForwardBelowTheThreshold) {
    select(105);
    ASSERT_EQ(car0105_serial_connect(), 0);
    // Drains the rest written on connect, so the next receive holds only the command's bytes.
    peer_.receive();
    // Opened after connecting, so the only INFO line caught is the command's.
    ScopedLog log;
    const drive_command_t command = drive(1, 49);
    device_walk_control(105, &command);
    EXPECT_EQ(peer_.receive(), (Bytes{0x00, 0x01, 0xFF, 0x00, 0x02, 0xFF}));
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"val:49"});
}

// After a command the controller answers; once it falls silent the stop
// goes out on passes 51 to 54 of silence and never again until a new
// command is followed by an answer and another silence.
TEST_F(SerialDeviceTest, RideOnCarStopsOnFourPassesAfterTheControllerFallsSilent) {
    select(105);
    ASSERT_EQ(car0105_serial_connect(), 0);
    peer_.receive();
    // Runs the serial service by hand, one pass at a time, and returns the passes after which the
    // peer received anything. Whatever arrives must be the four stops. The 5 ms quiet keeps 100
    // passes short.
    auto stop_passes = [&](int passes) {
        std::vector<int> stopped;
        for (int pass = 1; pass <= passes; ++pass) {
            car0105_serial_pass();
            const Bytes sent = peer_.receive(5);
            if (sent.empty()) continue;
            EXPECT_EQ(sent, kAllOff) << "pass " << pass;
            stopped.push_back(pass);
        }
        return stopped;
    };
    // 70 passes is past pass 55, where a stop would already have gone out.
    EXPECT_TRUE(stop_passes(70).empty()) << "no command yet: nothing to stop";

    const drive_command_t forward = drive(1, 100);
    device_walk_control(105, &forward);
    peer_.receive();
    peer_.send(kReply);
    // The pause lets the answer reach the terminal before the first pass reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Pass 1 reads the answer and sets the silence count to 0. Passes 2 to 51 then make 50 silent
    // passes, and the stops go out on passes 52 to 55.
    EXPECT_EQ(stop_passes(100), (std::vector<int>{52, 53, 54, 55})) << "the answer's pass sets the count to 0";
    peer_.send(kReply);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This second answer is read, but with no command since the last stop, no later silence leads
    // to a stop.
    EXPECT_TRUE(stop_passes(100).empty()) << "an answer without a command restarts nothing";
}

TEST_F(SerialDeviceTest, RideOnCarIgnoresFramesWithAnotherMark) {
    select(105);
    ASSERT_EQ(car0105_serial_connect(), 0);
    peer_.receive();
    const drive_command_t forward = drive(1, 100);
    device_walk_control(105, &forward);
    peer_.receive();
    peer_.send(kReply);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Consumes the controller's answer, so the loop's first pass is already a silent one.
    car0105_serial_pass();
    ScopedLog log;
    int first_stop = 0;
    for (int pass = 1; pass <= 60 && first_stop == 0; ++pass) {
        // On every tenth pass a foreign frame is sent. If it counted as an answer, it would reset
        // the silence count, and the first stop would come after pass 51.
        if (pass % 10 == 0) {
            peer_.send({0x12, 0x34, 0x56});  // not the controller's answer
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        car0105_serial_pass();
        if (!peer_.receive(5).empty()) first_stop = pass;
    }
    EXPECT_EQ(first_stop, 51) << "frames with another first byte do not count as an answer";
    const std::vector<std::string> info = log.messages("INFO");
    ASSERT_FALSE(info.empty());
    // The first INFO line is the one logged when the first foreign frame is read.
    EXPECT_EQ(info[0], "串口数据大于3字节，但格式不正确");
}

// The App falls silent while the controller keeps answering: the watchdog's
// 500 ms stop still stops the car (the line is served on its own thread).
TEST_F(SerialDeviceTest, RideOnCarStopsOnAppSilenceWhileTheControllerTalks) {
    select(105);
    // Starts the service thread, which opens the line itself and sends the rest.
    device_serial_exit_run();
    // Four commands 10 ms apart: gathered by count, as a loaded machine may space them further.
    ASSERT_EQ(peer_.receive_at_least(kAllOff.size(), 3000), kAllOff) << "the service thread opened the line";
    const drive_command_t forward = drive(1, 100);
    device_walk_control(105, &forward);
    EXPECT_EQ(peer_.receive(), (Bytes{0x00, 0xF1, 0xFF}));
    // Restarts the watchdog's count from the forward command just sent.
    control_watchdog_reset();
    ScopedLog log;
    // On every tick the controller answers, and 30 ms lets the thread read it. The car must
    // receive nothing before the watchdog's last tick.
    for (int tick = 1; tick <= kControlStopTicks; ++tick) {
        peer_.send(kReply);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(peer_.receive(5).empty()) << "tick " << tick;
        control_watchdog_tick(actuation_silence_tick);
    }
    // The stop arrives only after kControlStopTicks ticks, even though the controller never fell
    // silent.
    EXPECT_EQ(peer_.receive(), kAllOff);
    const std::vector<std::string> info = log.messages("INFO");
    // Searched among all INFO lines, since others may come before it.
    EXPECT_NE(std::find(info.begin(), info.end(), "串口超时，停止运行"), info.end());
}

TEST_F(SerialDeviceTest, RideOnCarWithoutALineLogsAndDrops) {
    select(105);
    ScopedLog log;
    const drive_command_t forward = drive(1, 100);
    device_walk_control(105, &forward);
    // No connect call and no service thread here, so the line was never opened and the peer
    // receives nothing.
    EXPECT_TRUE(peer_.receive().empty());
    EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"Port not open or invalid pointer."});
}

// An unplugged adapter hangs the line up; the service opens the path again
// once a new adapter is there, and commands reach it.
TEST_F(SerialDeviceTest, RideOnCarLineComesBackAfterAHangUp) {
    // A link in the fixture's temporary directory stands for the adapter's device path, so the
    // test can point it at a new terminal.
    const std::string link = tmp_ / "ttyUSB0";
    ASSERT_EQ(symlink(peer_.path().c_str(), link.c_str()), 0);
    use_port(link);
    select(105);
    device_serial_exit_run();
    ASSERT_EQ(peer_.receive_at_least(kAllOff.size(), 3000), kAllOff);
    // Closing both ends hangs the line up for the service thread.
    peer_.close();
    PtyPeer second;
    ASSERT_TRUE(second.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the service notices the hang-up
    ASSERT_EQ(unlink(link.c_str()), 0);
    // The link is pointed at the new terminal only after the service has seen the hang-up.
    ASSERT_EQ(symlink(second.path().c_str(), link.c_str()), 0);
    const drive_command_t forward = drive(1, 100);
    // A command sent before the service reopens the path is lost, so the lambda sends forward
    // again on every poll until the new peer gets it.
    EXPECT_TRUE(eventually([&] {
        device_walk_control(105, &forward);
        return second.receive(20) == Bytes{0x00, 0xF1, 0xFF};
    })) << "commands reach the new adapter";
}

// ---- arm 502

class ArmTest : public SerialDeviceTest {
protected:
    // clock_ is declared before scoped_clock_, so it exists when scoped_clock_ is built from it.
    ArmTest() : scoped_clock_(clock_) {}
    void select_arm() {
        select(502);
        const std::string init = peer_.receive_text();
        // On selection, servos 0 to 5 are each sent pulse 1500 with time 0500. Reading this text
        // here leaves the peer empty for the frames that follow.
        EXPECT_EQ(init, "#000P1500T0500!#001P1500T0500!#002P1500T0500!#003P1500T0500!#004P1500T0500!#005P1500T0500!");
    }
    std::string command(int mode, int val, int type = 0) {
        const drive_command_t c = drive(mode, val, type);
        // The returned text is everything written within receive's 50 ms of quiet, so "" means no
        // frame.
        device_walk_control(502, &c);
        return peer_.receive_text();
    }
    std::string pin(int pin, int value) {
        device_gpio_control(502, pin, value);
        return peer_.receive_text();
    }
    ManualClock clock_;
    ScopedClock scoped_clock_;
};

TEST_F(ArmTest, DriveCommandsBecomeFrames) {
    select_arm();
    struct Case {
        const char* what;
        int mode;
        int val;
        int type;
        const char* sent;
    };
    // The cases run in order and the chassis keeps its directions between them. Forward and then
    // left gives $ZZ!; val 0 clears both, so right alone gives $YPY!. Mode 10 clears them too, so
    // left after it gives $ZPY!, and backward with that left gives $YZ!. Modes 21 to 26 address
    // servos 0 to 5.
    const Case cases[] = {
        {"servo 1 at the default time", 22, 1500, 0, "#001P1500T0500!"},
        {"servo 5 with its own time", 26, 2500, 1200, "#005P2500T1200!"},
        {"a time beyond 9999 takes the default", 21, 500, 10000, "#000P0500T0500!"},
        {"val 0 stops the servo", 23, 0, 0, "$DST:2!"},
        {"below 500 only warns", 22, 499, 0, ""},
        {"above 2500 only warns", 22, 2501, 0, ""},
        {"one servo stopped, clamped", 11, 42, 0, "$DST:9!"},
        {"forward", 1, 100, 0, "$QJ!"},
        {"and left", 3, 100, 0, "$ZZ!"},
        {"and right", 4, 100, 0, "$YZ!"},
        {"backward with right", 2, 100, 0, "$ZZ!"},
        {"left with backward", 3, 50, 0, "$YZ!"},
        {"val 0: chassis stop, both directions cleared", 3, 0, 0, "$TZ!"},
        {"right alone", 4, 100, 0, "$YPY!"},
        {"negative val nothing", 1, -5, 0, ""},
        {"mode 10", 10, 0, 0, "$TZ!$DST!"},
        {"sideways left after mode 10", 3, 100, 0, "$ZPY!"},
        {"backward after mode 10 cleared it", 2, 100, 0, "$YZ!"},
        {"unknown mode", 30, 100, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(command(c.mode, c.val, c.type), c.sent) << c.what;
}

TEST_F(ArmTest, OutOfRangePulseWarns) {
    select_arm();
    ScopedLog log;
    EXPECT_EQ(command(22, 499), "");
    EXPECT_EQ(log.messages("WARN"),
              std::vector<std::string>{"arm0502: pwm out of range, mode=22 val=499 (need 500~2500 or 0 stop)"});
}

TEST_F(ArmTest, StopHaltsTheChassisAndTheServos) {
    select_arm();
    EXPECT_EQ(command(1, 100), "$QJ!");
    // The stop sends both the chassis stop and the servo stop, and forgets the directions in
    // force.
    device_stop(502);
    EXPECT_EQ(peer_.receive_text(), "$TZ!$DST!");
    EXPECT_EQ(command(3, 100), "$ZPY!") << "the stop forgot the forward direction";
}

TEST_F(ArmTest, PinJogsStayWithinLimits) {
    select_arm();
    // Jog frames carry time 0100, whatever time the last drive command used.
    EXPECT_EQ(command(26, 1780), "#005P1780T0500!");
    // Pin 10 adds 40 to servo 5: 1780 + 40 = 1820, held at 1800.
    EXPECT_EQ(pin(10, 1), "#005P1800T0100!");
    EXPECT_EQ(pin(10, 1), "") << "servo 5 at its limit sends nothing";
    EXPECT_EQ(pin(9, 1), "#005P1760T0100!");
    // Pin 7 adds 60 to servo 0, from 1500 to 1560; pin 5 then takes it back to 1500.
    EXPECT_EQ(pin(7, 1), "#000P1560T0100!");
    EXPECT_EQ(pin(5, 1), "#000P1500T0100!");
    EXPECT_EQ(pin(254, 1), "#004P1560T0100!");
    // Pin 24 moves servos 1 and 3 up by 20 and servo 2 down by 20, from 1500. Pin 26 reverses
    // that, bringing all three back to 1500.
    EXPECT_EQ(pin(24, 1), "{#001P1520T0100!#002P1480T0100!#003P1520T0100!}");
    EXPECT_EQ(pin(26, 1), "{#001P1500T0100!#002P1500T0100!#003P1500T0100!}");
    EXPECT_EQ(pin(5, 0), "$DST:0!");
    EXPECT_EQ(pin(26, 0), "$DST:1!$DST:2!$DST:3!");
    // Only values 1 (jog) and 0 (stop) act; -1 sends nothing. Pin 8 is no jog pin.
    EXPECT_EQ(pin(7, -1), "");
    EXPECT_EQ(pin(8, 1), "");
}

// The chassis frame for every pair of directions: each command with the
// other direction none, left or forward, right or backward.
TEST_F(ArmTest, ChassisFrameForEveryPairOfDirections) {
    select_arm();
    struct Case {
        int other_mode;  // 0: none in force
        int mode;
        const char* frame;
    };
    const Case cases[] = {
        {0, 1, "$QJ!"}, {3, 1, "$ZZ!"}, {4, 1, "$YZ!"},  // forward: alone, with left, with right
        {0, 2, "$HT!"}, {3, 2, "$YZ!"}, {4, 2, "$ZZ!"},  // backward
        {0, 3, "$ZPY!"}, {1, 3, "$ZZ!"}, {2, 3, "$YZ!"},  // left: alone, with forward, with backward
        {0, 4, "$YPY!"}, {1, 4, "$YZ!"}, {2, 4, "$ZZ!"},  // right
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " after mode " << c.other_mode);
        // Mode 1 with val 0 stops the chassis and clears both directions, so each case starts from
        // none.
        EXPECT_EQ(command(1, 0), "$TZ!") << "both directions cleared";
        if (c.other_mode != 0) command(c.other_mode, 80);
        EXPECT_EQ(command(c.mode, 80), c.frame);
    }
}

// Each jog pin moves its servo by its step up to its limit, exactly onto
// the limit from less than a step away, and sends nothing once there; value
// 0 stops its servos.
TEST_F(ArmTest, EveryJogPinStopsAtItsLimits) {
    select_arm();
    struct Case {
        int pin;
        int start_mode;  // the drive mode that sets the servo's pulse first
        int start_us;
        const char* first;   // two steps from the limit
        const char* second;  // less than a step: onto the limit
        const char* stop;
    };
    const Case cases[] = {
        {5, 21, 600, "#000P0540T0100!", "#000P0500T0100!", "$DST:0!"},    // servo 0, -60, down to 500
        {7, 21, 2400, "#000P2460T0100!", "#000P2500T0100!", "$DST:0!"},   // servo 0, +60, up to 2500
        {9, 26, 970, "#005P0930T0100!", "#005P0900T0100!", "$DST:5!"},    // servo 5, -40, down to 900
        {10, 26, 1730, "#005P1770T0100!", "#005P1800T0100!", "$DST:5!"},  // servo 5, +40, up to 1800
        {253, 25, 600, "#004P0540T0100!", "#004P0500T0100!", "$DST:4!"},  // servo 4, -60, down to 500
        {254, 25, 2400, "#004P2460T0100!", "#004P2500T0100!", "$DST:4!"}, // servo 4, +60, up to 2500
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pin " << c.pin);
        // Sets the servo's starting pulse; its frame is read and discarded by command.
        command(c.start_mode, c.start_us);
        EXPECT_EQ(pin(c.pin, 1), c.first);
        EXPECT_EQ(pin(c.pin, 1), c.second);
        EXPECT_EQ(pin(c.pin, 1), "") << "at the limit";
        EXPECT_EQ(pin(c.pin, 0), c.stop);
    }
}

// Pins 24 and 26 move servos 1, 2 and 3 together (servo 2 the other way),
// each held within the pin's own limits: 1300..1700 for pin 24, 1100..1900
// for pin 26.
TEST_F(ArmTest, LinkedJogsHoldEachServoWithinThePinsLimits) {
    select_arm();
    command(22, 1680);
    command(23, 1320);
    command(24, 1500);
    // From 1680, 1320 and 1500: servo 1 goes 1680 + 20, held at 1700; servo 2 goes 1320 - 20 =
    // 1300; servo 3 goes to 1520.
    EXPECT_EQ(pin(24, 1), "{#001P1700T0100!#002P1300T0100!#003P1520T0100!}");
    EXPECT_EQ(pin(24, 1), "{#001P1700T0100!#002P1300T0100!#003P1540T0100!}") << "servo 3 alone still moves";
    // Servo 3 goes from 1540 by 8 steps of 20 to 1700, pin 24's upper limit.
    for (int i = 0; i < 8; ++i) pin(24, 1);
    EXPECT_EQ(pin(24, 1), "") << "all three at pin 24's limits";

    command(22, 1120);
    command(23, 1880);
    command(24, 1500);
    // Servo 1 goes 1120 - 20, held at 1100; servo 2 goes 1880 + 20, held at 1900; servo 3 goes to
    // 1480.
    EXPECT_EQ(pin(26, 1), "{#001P1100T0100!#002P1900T0100!#003P1480T0100!}");
    for (int i = 0; i < 18; ++i) pin(26, 1);
    // After 18 more steps servo 3 is at 1480 - 360 = 1120; this step takes it to 1100.
    EXPECT_EQ(pin(26, 1), "{#001P1100T0100!#002P1900T0100!#003P1100T0100!}");
    EXPECT_EQ(pin(26, 1), "") << "all three at pin 26's limits";
    // Pin 24 at 0 stops the same three servos as pin 26 would.
    EXPECT_EQ(pin(24, 0), "$DST:1!$DST:2!$DST:3!");
}

// The move time of a servo command: its type from 1 to 9999, else 500 ms.
TEST_F(ArmTest, MoveTimeIsTheTypeFromOneTo9999) {
    select_arm();
    // The type of the drive command is the move time; -1, 0 and 10000 fall back to 0500.
    const std::pair<int, const char*> cases[] = {
        {-1, "#002P1000T0500!"}, {0, "#002P1000T0500!"},    {1, "#002P1000T0001!"},
        {9999, "#002P1000T9999!"}, {10000, "#002P1000T0500!"},
    };
    for (const auto& [type, frame] : cases) EXPECT_EQ(command(23, 1000, type), frame) << "type " << type;
}

TEST_F(ArmTest, EnvironmentNamesThePortUnlessTooLong) {
    {
        testsupport::ScopedEnv env("ARM0502_SERIAL", "/dev/ttyACM3");
        EXPECT_EQ(arm0502_port_path(), "/dev/ttyACM3");
    }
    testsupport::ScopedEnv env("ARM0502_SERIAL", std::string(64, 'x').c_str());
    // A 64-character value is not used, and the port comes from the settings, which the fixture
    // pointed at the peer.
    EXPECT_EQ(arm0502_port_path(), peer_.path());
}

TEST_F(ArmTest, WithoutAPortTheStartOnlyWarns) {
    // A path that does not exist, so the arm's serial open fails.
    use_port(tmp_ / "missing");
    ScopedLog log;
    select(502);
    const std::vector<std::string> warn = log.messages("WARN");
    ASSERT_EQ(warn.size(), 2u);
    EXPECT_EQ(warn[1], "arm0502: init serial not present (set ARM0502_SERIAL if needed)");
    // Selection still succeeds, but the line is not open, so a chassis command writes nothing to
    // the peer.
    EXPECT_EQ(command(1, 100), "");
}

// ---- locator 403

Bytes report(uint8_t tag, uint16_t x, uint16_t y, uint8_t valid = 1) {
    // A Modbus read reply: address 1, function 3, then 14 data bytes. The tag sits at byte 8 and
    // the valid flag at byte 10; x and y are big-endian in bytes 13 to 16. The CRC is appended low
    // byte first, making 19 bytes.
    Bytes f = {0x01, 0x03, 0x0E, 0, 0, 0, 0, 0, tag, 0, valid, 0, 0,
               static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x), static_cast<uint8_t>(y >> 8),
               static_cast<uint8_t>(y)};
    const uint16_t crc = modbus_crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

TEST(LocatorFrames, CrcReproducesTheStartAndStopFrames) {
    // The two frames differ only in the value written, and so in their last two bytes, which
    // modbus_crc16 must reproduce.
    EXPECT_EQ(locator_start_frame(), (Bytes{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18}));
    EXPECT_EQ(locator_stop_frame(), (Bytes{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00, 0xA2, 0xDB}));
}

TEST(LocatorFrames, ReportsAreReassembledAcrossReads) {
    const Bytes a = report(3, 1000, 2000);
    const Bytes b = report(200, 7, 8);
    locator_reassembly_t r;
    // Only 10 of 19 bytes: r keeps them until the rest arrives in the next feed.
    EXPECT_TRUE(locator_frames_feed(r, a.data(), 10).empty()) << "half a frame waits for the rest";
    const auto first = locator_frames_feed(r, a.data() + 10, a.size() - 10);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], a);

    Bytes two = a;
    two.insert(two.end(), b.begin(), b.end());
    // The leading 0x01 matches the first byte of a frame, so the reassembler has to drop it and
    // find the real frame after it.
    two.insert(two.begin(), {0x55, 0x01});  // noise before, including a false header byte
    const auto both = locator_frames_feed(r, two.data(), two.size());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1], b);

    Bytes bad = a;
    // Byte 14 is x's low byte; flipping one bit leaves the frame's shape intact but breaks its
    // CRC.
    bad[14] ^= 0x40;
    EXPECT_TRUE(locator_frames_feed(r, bad.data(), bad.size()).empty()) << "a wrong CRC is dropped";
    const Bytes reply = locator_start_frame();  // the write reply has the same shape, 8 bytes
    // An 8-byte write reply: the first six bytes of the start frame with their own CRC.
    const Bytes write_reply(reply.begin(), reply.begin() + 6);
    Bytes ack = write_reply;
    const uint16_t crc = modbus_crc16(ack.data(), ack.size());
    ack.push_back(crc & 0xFF);
    ack.push_back(crc >> 8);
    // r still holds state from the damaged frame, so this checks that a good frame after a dropped
    // one comes out alone.
    const auto acked = locator_frames_feed(r, ack.data(), ack.size());
    ASSERT_EQ(acked.size(), 1u) << "the damaged frame's bytes do not swallow the next frame";
    EXPECT_EQ(acked[0], ack);
}

TEST(LocatorFrames, ReportsUpdateTagsAndPublish) {
    locator_positions_t table;
    EXPECT_TRUE(locator_apply_frame(table, report(3, 1000, 2000)));
    // x is read as unsigned 16 bits: 0x8001 is published as 32769.
    EXPECT_TRUE(locator_apply_frame(table, report(29, 0x8001, 5)));
    // The report for tag 7, with x 0, is accepted, yet only tags 3 and 29 are published below.
    EXPECT_TRUE(locator_apply_frame(table, report(7, 0, 9)));
    // Tags 0 to 29 fit the table.
    EXPECT_FALSE(locator_apply_frame(table, report(30, 10, 10))) << "tag 30 is beyond the table";
    EXPECT_FALSE(locator_apply_frame(table, report(200, 10, 10))) << "the tag byte is unsigned";
    EXPECT_FALSE(locator_apply_frame(table, report(4, 10, 10, 0))) << "not a position report";
    testsupport::PublishCapture capture;
    // Returns the number of messages published, each on the given topic.
    EXPECT_EQ(locator_publish(table, "positioning/12345"), 2);
    const auto sent = capture.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, "positioning/12345");
    EXPECT_EQ(sent[0].payload, R"({"body":{"id":3,"resX":1000,"resY":2000},"head":{"message_type":1}})");
    EXPECT_EQ(sent[1].payload, R"({"body":{"id":29,"resX":32769,"resY":5},"head":{"message_type":1}})");
}

TEST_F(SerialDeviceTest, LocatorStartsOutputAndPublishesWhatItReads) {
    // The locator's topic is "positioning/" followed by this number.
    actuation_set_device_number("12040300001234");
    testsupport::PublishCapture capture;
    select(403);
    device_serial_exit_run();
    // 11 bytes is the start frame's length; the service thread sends it once it opens the line.
    EXPECT_EQ(peer_.receive_at_least(11, 2000), locator_start_frame());
    const Bytes a = report(5, 300, 400);
    // The report is sent in two parts, 30 ms apart, so the service's reads may see them separately
    // and must join them.
    peer_.send(Bytes(a.begin(), a.begin() + 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    peer_.send(Bytes(a.begin() + 7, a.end()));
    EXPECT_TRUE(eventually([&] { return !capture.messages().empty(); }));
    const auto sent = capture.messages();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].topic, "positioning/12040300001234");
    EXPECT_EQ(sent[0].payload, R"({"body":{"id":5,"resX":300,"resY":400},"head":{"message_type":1}})");
    device_end_close(403);
    // Closing the device writes the stop frame to the line.
    EXPECT_EQ(peer_.receive(), locator_stop_frame()) << "the close stops continuous output";
    // Clears the number so that later tests start without it.
    actuation_set_device_number("");
}

}  // namespace
