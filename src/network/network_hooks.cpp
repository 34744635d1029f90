/*
 * Keeps the installed network hooks in one mutex-guarded struct. Readers take a copy and call
 * hooks from it outside the lock, and each wrapper does nothing when its hook is absent.
 */
#include "network/network_hooks.h"

#include <mutex>

namespace {
std::mutex s_hooks_mutex;
network_hooks_t s_hooks;  // guarded by s_hooks_mutex
}  // namespace

void network_install_hooks(const network_hooks_t& hooks) {
    std::lock_guard<std::mutex> lock(s_hooks_mutex);
    s_hooks = hooks;
}

network_hooks_t network_hooks() {
    std::lock_guard<std::mutex> lock(s_hooks_mutex);
    return s_hooks;
}

void network_play_prompt(const char* name) {
    const network_hooks_t h = network_hooks();
    if (h.play_prompt != nullptr) h.play_prompt(name);
}

bool network_internet_reachable() {
    const network_hooks_t h = network_hooks();
    // Only a return value of exactly 1 counts as reachable.
    return h.has_internet != nullptr && h.has_internet() == 1;
}

void network_prepare_audio() {
    const network_hooks_t h = network_hooks();
    if (h.prepare_offline_audio != nullptr) h.prepare_offline_audio();
}
