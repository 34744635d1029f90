// The play queue of the phone's clips: order, the ALSA lock held across a
// burst and released on stop, the queue bound, the private folder and files,
// and a real clip decoded into the file PCM of the voice tests.
#if VA_NATIVE_PUSH
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/audio_fixture.h"
#include "core/alsa_lock.h"
#include "streaming/push/phone_clip_player.h"

namespace {

using namespace std::chrono_literals;

CommandResult ok_result() { return CommandResult{0, false, false, {}, ""}; }

phone_clip_t clip(unsigned seq, size_t bytes = 16) { return {std::vector<uint8_t>(bytes, 'm'), seq}; }

// A record of what the player did, shared with its play function.
struct Played {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> events;  // "seq N" per clip played, "prompt" when a competing player got the lock

    void add(const std::string& e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
        }
        cond.notify_all();
    }
    bool wait_count(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 10s, [&] { return events.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

std::string seq_of(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);  // phone_N.bin
    return "seq " + name.substr(6, name.find('.') - 6);
}

class PhoneClipPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(board_.open(), 0); }
    std::string dir() const { return board_.scratch() / "clips"; }
    std::string log() const { return testsupport::read_file(mylog_file_path()); }
    testsupport::LoggedBoardRoot board_;
};

// Two clips back to back play in order; a prompt that wants the speaker
// while the first plays gets it only after the burst, so the lock was taken
// once for both.
TEST_F(PhoneClipPlayerTest, BurstPlaysInOrderUnderOneLock) {
    Played played;
    std::thread prompt;
    std::atomic<bool> second_queued{false};
    PhoneClipPlayer* self = nullptr;
    PhoneClipPlayer player(dir(), nullptr, [&](const std::string& path) {
        played.add(seq_of(path));
        if (!prompt.joinable()) {
            prompt = std::thread([&] {
                AlsaDeviceGuard speaker;
                played.add("prompt");
            });
            self->push(clip(2));
            second_queued = true;
        }
        return ok_result();
    });
    self = &player;
    ASSERT_TRUE(player.push(clip(1)));
    ASSERT_TRUE(played.wait_count(3));
    prompt.join();
    EXPECT_TRUE(second_queued);
    EXPECT_EQ(played.snapshot(), (std::vector<std::string>{"seq 1", "seq 2", "prompt"}));
    player.stop();
}

// The lock stays with the player for about 0.9 s after a clip, is released
// when no clip follows, and a stop in the middle of a burst releases it too.
TEST_F(PhoneClipPlayerTest, LockReleasedWhenIdleAndOnStop) {
    Played played;
    PhoneClipPlayer player(dir(), nullptr, [&](const std::string& path) {
        played.add(seq_of(path));
        return ok_result();
    });
    ASSERT_TRUE(player.push(clip(1)));
    ASSERT_TRUE(played.wait_count(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(audio_sink_alsa_free()) << "held for the rest of the burst";
    EXPECT_TRUE(testsupport::wait_until([] { return audio_sink_alsa_free(); }, 3s)) << "released when idle";

    ASSERT_TRUE(player.push(clip(2)));
    ASSERT_TRUE(played.wait_count(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(audio_sink_alsa_free()) << "taken again for the next burst";
    player.stop();  // well within the 0.9 s the burst keeps the lock
    EXPECT_TRUE(audio_sink_alsa_free());
    EXPECT_FALSE(player.push(clip(3))) << "a stopped player takes no clips";
}

// While a clip plays, the queue takes at most 8 MiB and at most 8 clips.
TEST_F(PhoneClipPlayerTest, QueueIsBounded) {
    std::mutex gate_mutex;
    std::condition_variable gate;
    int released = 0;  // the k-th play returns once released >= k
    int calls = 0;
    Played played;
    PhoneClipPlayer player(dir(), nullptr, [&](const std::string& path) {
        played.add(seq_of(path));
        std::unique_lock<std::mutex> lock(gate_mutex);
        const int call = ++calls;
        gate.wait(lock, [&] { return released >= call; });
        return ok_result();
    });
    auto release = [&](int n) {
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            released = n;
        }
        gate.notify_all();
    };
    ASSERT_TRUE(player.push(clip(1)));
    ASSERT_TRUE(played.wait_count(1));
    struct Case {
        size_t bytes;
        bool accepted;
    } bytes_cases[] = {{5u << 20, true}, {3u << 20, true}, {1, false}};
    unsigned seq = 2;
    for (const Case& c : bytes_cases) EXPECT_EQ(player.push(clip(seq++, c.bytes)), c.accepted) << "clip " << seq - 1;
    EXPECT_EQ(testsupport::count_of(log(), "libdatachannel: phone audio queue full"), 1);
    release(3);
    ASSERT_TRUE(played.wait_count(3));
    ASSERT_TRUE(player.push(clip(10)));
    ASSERT_TRUE(played.wait_count(4));  // playing, held at the gate
    for (unsigned i = 0; i < kPlayQueueMaxClips; ++i) EXPECT_TRUE(player.push(clip(11 + i))) << i;
    EXPECT_FALSE(player.push(clip(99))) << "at most 8 clips wait";
    release(1000);
    player.stop();
}

TEST_F(PhoneClipPlayerTest, PrivateFolderAndFilesRemovedAfterPlay) {
    Played played;
    std::string seen;
    PhoneClipPlayer player(dir(), nullptr, [&](const std::string& path) {
        struct stat file {}, folder {};
        const bool ok = ::lstat(path.c_str(), &file) == 0 && ::lstat(dir().c_str(), &folder) == 0;
        char text[64];
        std::snprintf(text, sizeof text, "%d %o %o %zu", ok ? 1 : 0, file.st_mode & 0777, folder.st_mode & 0777,
                      static_cast<size_t>(file.st_size));
        seen = text;
        played.add(seq_of(path));
        return CommandResult{3, false, false, {}, ""};
    });
    ASSERT_TRUE(player.push(clip(1, 123)));
    ASSERT_TRUE(played.wait_count(1));
    player.stop();
    EXPECT_EQ(seen, "1 600 700 123");
    EXPECT_EQ(::access((dir() + "/phone_1.bin").c_str(), F_OK), -1) << "removed after playing";
    EXPECT_EQ(testsupport::count_of(log(), "libdatachannel: phone audio playback exit=3 (123 bytes)"), 1);
}

// A link planted where the next clip goes is never written through, and a
// folder that is itself a link is refused; a clip file a previous run left
// is cleared when the player starts.
TEST_F(PhoneClipPlayerTest, PlantedLinksAreRefusedAndLeftoversCleared) {
    const std::string victim = board_.scratch() / "victim";
    testsupport::write_file(victim, "keep");
    auto saves_failed = [&] { return testsupport::count_of(log(), "libdatachannel: save phone audio failed:"); };
    {
        const std::string d = dir();
        testsupport::write_file(d + "/phone_1.bin", "left by a previous run");
        ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
        Played played;
        PhoneClipPlayer player(d, nullptr, [&](const std::string& path) {
            played.add(seq_of(path) + " " + testsupport::read_file(path));
            return ok_result();
        });
        ASSERT_TRUE(player.push(clip(1, 3)));
        ASSERT_TRUE(played.wait_count(1));
        ASSERT_EQ(::symlink(victim.c_str(), (d + "/phone_2.bin").c_str()), 0);
        ASSERT_TRUE(player.push(clip(2)));
        EXPECT_TRUE(testsupport::wait_until([&] { return saves_failed() == 1; }, 5s)) << log();
        player.stop();
        EXPECT_EQ(played.snapshot(), std::vector<std::string>{"seq 1 mmm"});
        EXPECT_EQ(testsupport::read_file(victim), "keep");
    }
    {
        const std::string d = board_.scratch() / "linked";
        const std::string real = d + "-real";
        ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(real.c_str(), d.c_str()), 0);
        std::atomic<int> calls{0};
        PhoneClipPlayer player(d, nullptr, [&](const std::string&) {
            ++calls;
            return ok_result();
        });
        ASSERT_TRUE(player.push(clip(1)));
        EXPECT_TRUE(testsupport::wait_until([&] { return saves_failed() == 2; }, 5s)) << log();
        player.stop();
        EXPECT_EQ(calls, 0) << "a folder that is a link is not ours";
    }
}

// The real player: the clip is decoded by the MP3 pipeline into the voice
// tests' file PCM.
class PhoneClipRealPlayerTest : public AudioTest {};

TEST_F(PhoneClipRealPlayerTest, ClipPlaysIntoTheFilePcm) {
    const std::string mp3 = testsupport::read_file(tone_mp3());
    ASSERT_FALSE(mp3.empty());
    PhoneClipPlayer player(scratch("clips"), nullptr);
    ASSERT_TRUE(player.push({std::vector<uint8_t>(mp3.begin(), mp3.end()), 1}));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return log_text().find("libdatachannel: phone audio played (") != std::string::npos; }, 20s))
        << log_text();
    player.stop();
    EXPECT_GT(pcm_bytes(), 100000u) << "about a second of 44.1 kHz stereo";
    EXPECT_TRUE(pcm_has_sound());
}

}  // namespace
#endif
