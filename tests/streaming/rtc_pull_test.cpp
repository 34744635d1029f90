// The peer session's pull thread against a scripted camera, in simulated
// time and with no sender draining the one-slot frame queue: what an
// overflow drops and asks for, and when a camera that stopped giving frames
// is restarted.
#if VA_NATIVE_PUSH
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "streaming/push/rtc_client.h"
#include "streaming/push/stream_context.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Each pull takes the next step of the script: 'K' a keyframe, 'P' a delta
// frame, '-' a timeout (the pull's whole timeout passes). After the last
// step the frame queue is stopped and one more frame given, which the loop
// then ends on without touching anything.
class ScriptedCamera : public FramePuller {
public:
    ScriptedCamera(RtcClient& c, ManualClock& clock, std::string script, bool recovers)
        : c_(c), clock_(clock), script_(std::move(script)), recovers_(recovers) {}

    int pull(bool, h264_frame_t& frame, int timeout_ms) override {
        char step = 'P';
        if (next_ == script_.size()) {
            std::lock_guard<std::mutex> lock(c_.frameq_lock);
            c_.frameq_stop = true;
        } else {
            step = script_[next_++];
        }
        if (step == '-') {
            clock_.advance_us(int64_t{timeout_ms} * 1000);
            return 0;
        }
        frame.data = unit_;
        frame.size = sizeof unit_;
        frame.keyframe = step == 'K';
        frame.pts_ns = static_cast<uint64_t>(next_) * 41666666;
        return 1;
    }
    void request_keyframe() override { ++keyframe_requests; }
    bool recover() override {
        recovered_at.push_back(next_);
        return recovers_;
    }

    std::vector<size_t> recovered_at;  // the number of pulls made when each restart was tried
    int keyframe_requests = 0;

private:
    RtcClient& c_;
    ManualClock& clock_;
    const std::string script_;
    const bool recovers_;
    size_t next_ = 0;
    const uint8_t unit_[4] = {0, 0, 0, 1};
};

class RtcPullTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(board_.open(), 0);
        log_limit_flush_all();  // each case its own window: its lines are written, not counted
        std::lock_guard<std::mutex> lock(client_.state_lock);
        client_.media_open = true;  // as once the phone's track opened
        client_.video_track = 1;
        client_.anchor.anchor_valid = true;
    }

    // Runs the pull loop over `script` until its end.
    ScriptedCamera run(const std::string& script, bool recovers = true) {
        {
            std::lock_guard<std::mutex> lock(client_.frameq_lock);
            client_.frameq_stop = false;
        }
        ScriptedCamera camera(client_, clock_, script, recovers);
        rtc_pull_loop(client_, camera);
        return camera;
    }
    bool idr_pending() {
        std::lock_guard<std::mutex> lock(client_.state_lock);
        return client_.idr_pending;
    }
    static std::string log() { return testsupport::read_file(mylog_file_path()); }

    testsupport::LoggedBoardRoot board_;
    ManualClock clock_;
    ScopedClock scoped_{clock_};
    stream_context_t app_;
    RtcClient client_{app_};
};

// A frame that finds the slot taken. A delta frame cannot follow a gap, so
// it goes too and a keyframe is asked for; a keyframe starts clean and
// takes the slot quietly.
TEST_F(RtcPullTest, AnOverflowDropsWhatCannotBeDecoded) {
    struct Case {
        const char* script;
        const char* queued;  // left in the slot
        unsigned dropped;
        bool keyframe_wanted;
        const char* warning;  // "" for none
    } const cases[] = {
        {"P", "P", 0, true, ""},  // no overflow; the keyframe of the track's opening is still wanted
        {"K", "K", 0, false, ""},
        {"KP", "", 2, true, "encoded-frame queue overflow; dropped=2 frame(s), request clean IDR"},
        {"KK", "K", 1, false, ""},
        {"PK", "K", 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        RtcClient client(app_);
        {
            std::lock_guard<std::mutex> lock(client.state_lock);
            client.media_open = true;
            client.video_track = 1;
            client.anchor.anchor_valid = true;
        }
        log_limit_flush_all();
        const std::string before = log();
        ScriptedCamera camera(client, clock_, c.script, true);
        rtc_pull_loop(client, camera);

        std::string left;
        for (const queued_frame_t& f : client.frameq) left += f.keyframe ? 'K' : 'P';
        EXPECT_EQ(left, c.queued);
        EXPECT_EQ(client.frames_dropped, c.dropped);
        EXPECT_EQ(client.idr_pending, c.keyframe_wanted);
        const std::string written = log().substr(before.size());
        if (c.warning[0] != '\0') {
            EXPECT_THAT(written, HasSubstr(c.warning));
            EXPECT_FALSE(client.anchor.anchor_valid) << "the keyframe after the gap starts a new timeline";
        } else {
            EXPECT_THAT(written, Not(HasSubstr("queue overflow")));
        }
    }
}

// While a keyframe is wanted the camera is asked for one before every pull;
// once it came, no more (timeouts after it, so no overflow asks again).
TEST_F(RtcPullTest, KeyframesAreAskedForUntilOneComes) {
    const ScriptedCamera camera = run("--K--");
    EXPECT_EQ(camera.keyframe_requests, 3);
    EXPECT_FALSE(idr_pending());
}

// A camera silent for 20 pulls in a row is restarted; a restart that works
// starts the count again, one that fails is retried at every further
// timeout, 200 ms apart; a frame in between ends the streak.
TEST_F(RtcPullTest, ACameraSilentForTwentyPullsIsRestarted) {
    struct Case {
        std::string script;
        bool recovers;
        std::vector<size_t> recovered_at;
    } const cases[] = {
        {std::string(45, '-'), true, {20, 40}},
        {std::string(25, '-'), false, {20, 21, 22, 23, 24, 25}},
        {std::string(19, '-') + "K" + std::string(19, '-'), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const int64_t slept_before = clock_.slept_us();
        const ScriptedCamera camera = run(c.script, c.recovers);
        EXPECT_EQ(camera.recovered_at, c.recovered_at);
        // 5 ms after a plain timeout, 200 ms after a restart attempt.
        const int64_t timeouts = static_cast<int64_t>(std::count(c.script.begin(), c.script.end(), '-'));
        const int64_t restarts = static_cast<int64_t>(c.recovered_at.size());
        EXPECT_EQ(clock_.slept_us() - slept_before, (timeouts - restarts) * 5000 + restarts * 200000);
    }
    EXPECT_THAT(log(), HasSubstr("libdatachannel: live H264 frame pull timeout (streak=1)"));
}

}  // namespace
#endif
