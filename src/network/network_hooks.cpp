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
