// The play queue of the phone's clips ("dc-play-q"): clips play one at a
// time, in the order they arrived, on the speaker. The thread takes the
// ALSA device lock at the first clip of a burst and keeps it until three
// empty 300 ms waits have passed (about 0.9 s without clips), so a burst
// plays without a prompt slipping in between; the lock is an RAII guard,
// released on every way out of the thread. Each clip is written to a file
// of its own in a private folder (created 0600 with O_EXCL|O_NOFOLLOW, so a
// planted link is never written through), played by an explicit MP3
// pipeline through the command runner, and removed.
//
// The queue is bounded (clips and bytes): a phone sending faster than the
// speaker plays loses its newest clips, not the agent its memory.
//
// Threads: push from the data channel's callback thread; stop from the
// session's thread; the play thread started by the first push.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_runner.h"

struct AudioSink;

constexpr size_t kPlayQueueMaxClips = 8;
constexpr size_t kPlayQueueMaxBytes = 8u * 1024 * 1024;

struct phone_clip_t {
    std::vector<uint8_t> bytes;
    unsigned seq = 0;
};

// Plays one clip file; the command runner's result (status -1 with `error`
// when the player could not be run).
using clip_play_fn = std::function<CommandResult(const std::string& path)>;

// The default player: gst_mp3_file_argv on the audio_device setting, killed
// after playback_limit_s.
CommandResult phone_clip_play_file(const std::string& path);

class PhoneClipPlayer {
public:
    // `dir` is the private folder (a real path); `sink` may be nullptr.
    PhoneClipPlayer(std::string dir, AudioSink* sink, clip_play_fn play = phone_clip_play_file);
    ~PhoneClipPlayer();  // stop()
    PhoneClipPlayer(const PhoneClipPlayer&) = delete;
    PhoneClipPlayer& operator=(const PhoneClipPlayer&) = delete;

    // Queues a clip; false (with a warning) when the queue is full or the
    // player is stopped. Starts the play thread with the first clip.
    bool push(phone_clip_t clip);
    // Ends the thread (releasing the ALSA lock if it holds it) and drops
    // the clips still queued. Idempotent.
    void stop();

private:
    void run();
    void play(const phone_clip_t& clip);
    bool wait_clip(phone_clip_t& out);

    const std::string dir_;
    AudioSink* const sink_;
    const clip_play_fn play_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<phone_clip_t> queue_;  // guarded by mutex_
    size_t queued_bytes_ = 0;         // guarded by mutex_
    bool stop_ = false;               // guarded by mutex_
    bool started_ = false;            // guarded by mutex_
    std::thread thread_;
};
