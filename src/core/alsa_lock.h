// The ALSA device lock: one process-wide mutex held by every player for as
// long as it uses the speaker (prompts, remote clips, speech, and the live
// stream's phone audio), so two programs never fight over the sound card.
// It lives in core because players of several subsystems share it.
#pragma once

#include <mutex>

// Take / release the lock (blocking). Prefer AlsaDeviceGuard, which releases
// it on every path out.
void audio_sink_lock_alsa();
void audio_sink_unlock_alsa();

class AlsaDeviceGuard {
public:
    AlsaDeviceGuard() { audio_sink_lock_alsa(); }
    ~AlsaDeviceGuard() { audio_sink_unlock_alsa(); }
    AlsaDeviceGuard(const AlsaDeviceGuard&) = delete;
    AlsaDeviceGuard& operator=(const AlsaDeviceGuard&) = delete;
};

// True when the lock is free at this moment (tests and diagnostics only: the
// answer may be stale as soon as it is given).
bool audio_sink_alsa_free();
