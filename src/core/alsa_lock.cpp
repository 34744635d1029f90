/*
 * Wraps one process-wide mutex for the speaker; the free check takes and releases it briefly.
 */
#include "core/alsa_lock.h"

namespace {
std::mutex g_alsa_device_lock;
}  // namespace

void audio_sink_lock_alsa() { g_alsa_device_lock.lock(); }
void audio_sink_unlock_alsa() { g_alsa_device_lock.unlock(); }

bool audio_sink_alsa_free() {
    if (!g_alsa_device_lock.try_lock()) return false;
    g_alsa_device_lock.unlock();
    return true;
}
