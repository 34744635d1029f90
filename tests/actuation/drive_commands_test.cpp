// Messages 3, 4 and 6 turned into drive, pin and steering-wheel commands, and
// the steering tick's exit for models without a steering wheel.
#include "actuation/drive_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actuation/models/car0102.h"
#include "actuation_fixture.h"
#include "core/json.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::ScopedLog;
using testing::ElementsAre;
using testing::IsEmpty;
using Ops = std::vector<std::string>;

struct MessageCase {
    const char* what;
    const char* body;
    Ops ops;
};

class DriveCommandsTest : public ActuationTest {
protected:
    // ASSERT_TRUE in a void helper returns only from the helper, so an unparsable body ends the
    // remaining cases but not the test.
    void expect_messages(void (*handler)(const cJSON*), const std::vector<MessageCase>& cases) {
        for (const MessageCase& c : cases) {
            const JsonPtr body = json_parse(c.body);
            ASSERT_TRUE(body) << c.body;
            const size_t from = mark();
            handler(body.get());
            EXPECT_EQ(trace_after(from), c.ops) << c.what;
        }
    }
};

// The command runs only when pwm_ctrl is an object with numeric type, mode and val and pin_setctrl
// is present: on 101, forward 100 writes 66 on pin 21, and the pin inside pin_setctrl does not
// matter for steering; a quoted val, a missing field or a null body writes nothing.
TEST_F(DriveCommandsTest, Message3NeedsBothControlsAndEveryNumber) {
    select(101);
    expect_messages(message_3, {
        {"forward", R"({"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{}})", {"pwmWrite 21 66"}},
        {"left", R"({"pwm_ctrl":{"type":2,"mode":3,"val":70},"pin_setctrl":{"pin":5}})", {"pwmWrite 2 100"}},
        {"no pin_setctrl", R"({"pwm_ctrl":{"type":0,"mode":1,"val":100}})", {}},
        {"no pwm_ctrl", R"({"pin_setctrl":{},"ctrl":{"type":0,"mode":1,"val":100}})", {}},
        {"no val", R"({"pwm_ctrl":{"type":0,"mode":1},"pin_setctrl":{}})", {}},
        {"no type", R"({"pwm_ctrl":{"mode":1,"val":100},"pin_setctrl":{}})", {}},
        {"val as text", R"({"pwm_ctrl":{"type":0,"mode":1,"val":"100"},"pin_setctrl":{}})", {}},
        {"pwm_ctrl not an object", R"({"pwm_ctrl":3,"pin_setctrl":{}})", {}},
    });
    const size_t from = mark();
    message_3(nullptr);
    EXPECT_THAT(trace_after(from), IsEmpty());
}

// Pin and value come from pin_setctrl while pwm_ctrl must still be present, even empty. Any value
// above 1 is sent as 1, 0 stays 0, and -1 passes through unchanged and writes nothing.
TEST_F(DriveCommandsTest, Message4ClampsTheValueToOn) {
    select(101);
    expect_messages(message_4, {
        {"on", R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":1}})", {"digitalWrite 26 1"}},
        {"off", R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":0}})", {"digitalWrite 26 0"}},
        {"7 acts as 1", R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":7}})", {"digitalWrite 26 1"}},
        {"2, the first above 1, acts as 1", R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":2}})",
         {"digitalWrite 26 1"}},
        {"negative passes and is ignored", R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26,"val":-1}})", {}},
        {"no pwm_ctrl", R"({"pin_setctrl":{"pin":26,"val":0}})", {}},
        {"no pin_setctrl", R"({"pwm_ctrl":{"pin":26,"val":0}})", {}},
        {"no pin", R"({"pwm_ctrl":{},"pin_setctrl":{"val":0}})", {}},
        {"no val", R"({"pwm_ctrl":{},"pin_setctrl":{"pin":26}})", {}},
    });
}

TEST_F(DriveCommandsTest, Message6IsIgnoredSilentlyByModelsWithoutSteeringWheel) {
    ScopedLog log;
    select(101);
    // Counts log lines before the message so that the comparison proves the message added none.
    const size_t lines_before = log.lines().size();
    expect_messages(steering_mqtt_recv, {
        {"model 101", R"({"pwm_ctrl":{"type":0,"mode":3,"val":0},"pin_setctrl":{}})", {}},
    });
    EXPECT_EQ(log.lines().size(), lines_before);
}

TEST_F(DriveCommandsTest, Message6ReachesTheSteeringWheelOfModel102) {
    // Set directly: selecting 102 would also start its pin-27 task.
    g_device_type.store(102);
    // A missing pin_setctrl or mode writes nothing; mode 4 with val 0 centres the steering servo
    // at 75 counts on pin 2.
    expect_messages(steering_mqtt_recv, {
        {"no pin_setctrl", R"({"pwm_ctrl":{"type":0,"mode":4,"val":0}})", {}},
        {"no mode", R"({"pwm_ctrl":{"type":0,"val":0},"pin_setctrl":{}})", {}},
        {"centre", R"({"pwm_ctrl":{"type":0,"mode":4,"val":0},"pin_setctrl":{}})", {"pwmWrite 2 75"}},
    });
    // The steering tick returns 1 for model 102, in contrast with the 0 returned by models without
    // a steering wheel.
    EXPECT_EQ(steering_control_process(), 1);
    car0102_speed_stop();  // leave the model-102 state at rest for the next test
}

TEST_F(DriveCommandsTest, SteeringTickEndsOnceForModelsWithoutSteeringWheel) {
    ScopedLog log;
    select(101);
    // Both ticks return 0, while the INFO line is logged exactly once, on the first exit.
    EXPECT_EQ(steering_control_process(), 0);
    EXPECT_EQ(steering_control_process(), 0);
    EXPECT_THAT(log.messages("INFO"), testing::Contains("当前设备无方向盘控制，线程退出").Times(1));
}

}  // namespace
