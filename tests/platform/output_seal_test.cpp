// The output seal: after it, only the sealing thread writes pins or serial
// lines; the simulated board shows the seal and every refused write.
#include "platform/output_seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_io.h"
#include "platform/board_io_sim.h"
#include "platform/serial_port.h"
#include "support/test_support.h"

namespace {

using testsupport::TempDir;

class OutputSeal : public ::testing::Test {
protected:
    // The seal and the board are process-wide, so each test starts unsealed with a fresh simulator
    // writing trace.jsonl, and the destructor undoes both for the next test.
    OutputSeal() {
        output_seal_release();
        board_install(std::make_unique<BoardIoSim>(dir_ / "trace.jsonl", ""));
    }
    ~OutputSeal() override {
        output_seal_release();
        board_install(nullptr);
    }
    // The cast is valid only because the constructor installed a BoardIoSim.
    BoardIoSim& sim() { return static_cast<BoardIoSim&>(board_backend()); }
    std::vector<std::string> trace() { return testsupport::read_lines(dir_ / "trace.jsonl"); }

    // Runs `write` on a thread of its own and waits for it.
    template <class Write>
    static void on_other_thread(Write write) {
        // Joining before returning means every write from the thread has finished when the caller
        // checks the simulator.
        std::thread t(write);
        t.join();
    }

    TempDir dir_;
};

TEST_F(OutputSeal, OnlyTheSealingThreadWritesAfterTheSeal) {
    board().pwmWrite(21, 66);
    board_seal();
    on_other_thread([] {
        board().pwmWrite(21, 90);
        board().digitalWrite(5, 1);
        board().softPwmWrite(27, 30);
        board().pinMode(6, PIN_MODE_INPUT);
        board().pwmSetRange(21, 1000);
        // A refused softPwmCreate reports failure as -1 instead of creating anything.
        EXPECT_EQ(board().softPwmCreate(7, 0, 100), -1);
    });
    // Each refused write left the earlier state in place: the pre-seal 66, level 0, duty 0, and
    // mode -1 for a pin that was never given a mode.
    EXPECT_EQ(sim().pwm_value(21), 66);
    EXPECT_EQ(sim().level(5), 0);
    EXPECT_EQ(sim().soft_duty(27), 0);
    EXPECT_EQ(sim().mode(6), -1);

    board().pwmWrite(21, 75);  // the rest, from the sealing thread
    EXPECT_EQ(sim().pwm_value(21), 75);

    const std::vector<std::string> lines = trace();
    // The nine lines are the write of 66, the seal, the six refusals in call order, and the
    // sealer's write of 75.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_NE(lines[1].find("\"op\":\"seal\""), std::string::npos) << lines[1];
    const char* refused[] = {"refused:pwmWrite", "refused:digitalWrite", "refused:softPwmWrite",
                             "refused:pinMode", "refused:pwmSetRange", "refused:softPwmCreate"};
    for (size_t i = 0; i < std::size(refused); ++i)
        EXPECT_NE(lines[2 + i].find(std::string("\"op\":\"") + refused[i] + "\""), std::string::npos) << lines[2 + i];
    EXPECT_NE(lines[8].find("\"op\":\"pwmWrite\",\"pin\":21,\"value\":75"), std::string::npos) << lines[8];
}

TEST_F(OutputSeal, ReadsPassAndReleaseOpensTheOutputsAgain) {
    board_seal();
    // Reads are not blocked by the seal, and a read from another thread does not lift it.
    on_other_thread([] { EXPECT_EQ(board().digitalRead(12), 1); });
    EXPECT_TRUE(output_sealed());
    output_seal_release();
    EXPECT_FALSE(output_sealed());
    // After release, any thread can write again.
    on_other_thread([] { board().pwmWrite(2, 67); });
    EXPECT_EQ(sim().pwm_value(2), 67);
}

TEST_F(OutputSeal, ASecondSealKeepsTheFirstOwner) {
    board_seal();
    // A second board_seal from another thread does not take ownership, so the first sealer's write
    // still lands.
    on_other_thread([] { board_seal(); });
    board().pwmWrite(2, 75);
    EXPECT_EQ(sim().pwm_value(2), 75) << "the first sealer still writes";
}

// A writer hammering a pin while another thread seals and writes the rest:
// no write that started before the seal may land after the rest.
TEST_F(OutputSeal, NoWriteInProgressLandsAfterTheRest) {
    for (int round = 0; round < 200; ++round) {
        // Each round starts unsealed, so the writer's first writes land before it sets started.
        output_seal_release();
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done.load()) {
                board().pwmWrite(21, 90);
                started.store(true);
            }
        });
        while (!started.load()) std::this_thread::yield();
        board_seal();
        board().pwmWrite(21, 75);
        done.store(true);
        writer.join();
        // If a write of 90 that began before the seal finished after the sealer's 75, the pin
        // would read 90 here.
        ASSERT_EQ(sim().pwm_value(21), 75) << "round " << round;
    }
}

TEST_F(OutputSeal, ASealedSerialLineSendsNothing) {
    int master = -1;
    int slave = -1;
    // This opens a pseudo-terminal pair: the port writes to the slave side, and the test reads
    // what arrived from the master side.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    SerialPort port;
    ASSERT_EQ(port.open(ttyname(slave), 115200), 0);
    board_seal();
    on_other_thread([&] {
        const uint8_t frame[] = {'$', 'Q', 'J', '!'};
        // A refused frame still reports kOk to the writer; only the line stays silent.
        EXPECT_EQ(port.write_all(frame, sizeof frame), serial_io_t::kOk);
    });
    const uint8_t stop[] = {'$', 'T', 'Z', '!'};
    EXPECT_EQ(port.write_all(stop, sizeof stop), serial_io_t::kOk);
    // Non-blocking mode makes the read return at once with whatever arrived, or -1 if nothing did,
    // which the n > 0 check turns into an empty string.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char got[16] = {};
    const ssize_t n = read(master, got, sizeof got);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "$TZ!") << "only the sealer's frame";
    port.close();
    close(slave);
    close(master);
}

}  // namespace
