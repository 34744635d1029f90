/*
 * Plays queued phone clips on a single thread that the first push starts. push and wait_clip share
 * a bounded deque under mutex_. run waits up to 300 ms at a time for a clip, holds the speaker
 * guard across a burst and drops it after three empty waits. play saves each clip to a file, runs
 * the player on it and unlinks it. stop sets stop_, wakes and joins the thread, and only then
 * empties the queue.
 */
#include "streaming/push/phone_clip_player.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/alsa_lock.h"
#include "core/clock.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/mp3_pipeline.h"
#include "core/mylog.h"
#include "core/private_dir.h"
#include "core/settings.h"
#include "streaming/push/audio_sink.h"

namespace {

constexpr int64_t kIdleWaitUs = 300000;
// Three waits of kIdleWaitUs come to about 0.9 s without clips before the speaker is released.
constexpr int kIdleWaitsBeforeRelease = 3;

// Writes the clip to dir/phone_SEQ.bin; the path, or "" with `error` set.
std::string save_clip(const std::string& dir, const phone_clip_t& clip, std::string& error) {
    if (!private_dir_ensure(dir)) {
        error = "unsafe or missing folder " + dir;
        return {};
    }
    // The file is named after the clip's seq, so two clips with the same seq would clash on the
    // exclusive create.
    const std::string path = dir + "/phone_" + std::to_string(clip.seq) + ".bin";
    UniqueFd fd(private_file_create(path));
    if (!fd.valid()) {
        // errno is read straight after the failed call, before anything else can change it.
        error = path + ": " + std::strerror(errno);
        return {};
    }
    if (!write_fully(fd.get(), clip.bytes.data(), clip.bytes.size())) {
        error = path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

// Clip files a previous run left behind (it ended while a clip played) would
// block the same sequence numbers now: O_EXCL refuses to reuse a name. Only
// our own private folder is cleaned, and unlink never follows a link.
void remove_stale_clips(const std::string& dir) {
    if (!private_dir_ensure(dir)) return;
    DirPtr d(::opendir(dir.c_str()));
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        // "phone_" plus ".bin" is 10 characters, so size > 10 needs at least one character between
        // them. Other files in the folder are left alone.
        if (name.rfind("phone_", 0) == 0 && name.size() > 10 && name.compare(name.size() - 4, 4, ".bin") == 0)
            ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
}

}  // namespace

CommandResult phone_clip_play_file(const std::string& path) {
    CommandOptions options;
    // Playback is cut off after playback_limit_s seconds, and the player's stdout is not captured.
    options.timeout = std::chrono::seconds(settings().playback_limit_s);
    options.capture_stdout = false;
    options.end_on_stop = true;
    return run_command(gst_mp3_file_argv(path, settings().audio_device), options);
}

PhoneClipPlayer::PhoneClipPlayer(std::string dir, AudioSink* sink, clip_play_fn play)
    : dir_(std::move(dir)), sink_(sink), play_(std::move(play)) {}

PhoneClipPlayer::~PhoneClipPlayer() { stop(); }

bool PhoneClipPlayer::push(phone_clip_t clip) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return false;
        // Both bounds are checked before queuing. For example, seven queued clips totalling 7.5
        // MiB plus a new 1 MiB clip would reach 8.5 MiB, so the new clip is refused.
        if (queue_.size() >= kPlayQueueMaxClips || queued_bytes_ + clip.bytes.size() > kPlayQueueMaxBytes) {
            my_zlog_warn("libdatachannel: phone audio queue full (%zu clips, %zu bytes), drop seq=%u", queue_.size(),
                         queued_bytes_, clip.seq);
            return false;
        }
        queued_bytes_ += clip.bytes.size();
        queue_.push_back(std::move(clip));
        // The thread is started under the lock, so only one push starts it. started_ never goes
        // back to false, and a stopped player refuses pushes above.
        if (!started_) {
            started_ = true;
            thread_ = std::thread(&PhoneClipPlayer::run, this);
        }
    }
    cond_.notify_all();
    return true;
}

void PhoneClipPlayer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cond_.notify_all();
    // The join happens outside the lock because run takes mutex_ to see stop_. A second stop finds
    // the thread no longer joinable and only clears the queue.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    queued_bytes_ = 0;
}

// Waits up to one idle period for a clip; false on time-out or stop.
bool PhoneClipPlayer::wait_clip(phone_clip_t& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The deadline is fixed before waiting, so wake-ups without a clip do not stretch the wait
    // past 300 ms.
    const int64_t deadline = clock_get().monotonic_us() + kIdleWaitUs;
    while (queue_.empty() && !stop_) {
        const int64_t left = deadline - clock_get().monotonic_us();
        if (left <= 0) return false;
        clock_get().wait_us(lock, cond_, left);
    }
    // Once stop_ is set, no queued clip is handed out.
    if (stop_ || queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= out.bytes.size();
    return true;
}

void PhoneClipPlayer::run() {
    // This runs on the play thread, so it happens only after the first push, before any clip of
    // this run is saved.
    remove_stale_clips(dir_);
    std::optional<AlsaDeviceGuard> speaker;  // held across a burst; released by any return
    int idle = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        phone_clip_t clip;
        if (!wait_clip(clip)) {
            // Idle waits are counted only while the speaker is held, and the count resets when the
            // guard is released or a clip arrives.
            if (speaker && ++idle >= kIdleWaitsBeforeRelease) {
                speaker.reset();
                idle = 0;
            }
            continue;
        }
        idle = 0;
        // An empty clip is consumed without taking the speaker or writing a file.
        if (clip.bytes.empty()) continue;
        if (!speaker) {
            // The sink is interrupted once per burst, just before the device guard is taken.
            audio_sink_interrupt(sink_);
            speaker.emplace();
        }
        play(clip);
    }
}

void PhoneClipPlayer::play(const phone_clip_t& clip) {
    const unsigned size = static_cast<unsigned>(clip.bytes.size());
    std::string error;
    const std::string path = save_clip(dir_, clip, error);
    if (path.empty()) {
        my_zlog_warn("libdatachannel: save phone audio failed: %s", error.empty() ? "?" : error.c_str());
        return;
    }
    my_zlog_info("libdatachannel: playing %u bytes (seq=%u)", size, clip.seq);
    const CommandResult r = play_(path);
    // Status -1 with an error means the player could not be run at all. Other nonzero statuses are
    // the player's own exit.
    if (r.status == -1 && !r.error.empty()) {
        my_zlog_warn("libdatachannel: play phone audio failed: %s", r.error.c_str());
    } else if (r.status != 0) {
        my_zlog_warn("libdatachannel: phone audio playback exit=%d (%u bytes)", r.status, size);
    } else {
        my_zlog_info("libdatachannel: phone audio played (%u bytes)", size);
    }
    ::unlink(path.c_str());
}
