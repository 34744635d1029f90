/*
 * Holds the installed publish function atomically, so modules publish without linking the MQTT
 * pool.
 */
#include "core/publish.h"

#include <atomic>

namespace {
std::atomic<publish_fn> s_publish{nullptr};
}  // namespace

void publish_install(publish_fn fn) { s_publish.store(fn); }

int publish_to_all(const char* topic, const char* payload, int qos) {
    const publish_fn fn = s_publish.load();
    return fn != nullptr ? fn(topic, payload, qos) : 0;
}
