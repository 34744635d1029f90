// Publishing for modules that report to the cloud but must not depend on the
// MQTT pool itself (the heartbeat, sensors, audio and network reports). The
// app installs the pool's publish function at start; before that, or after
// the pool stopped, a publish reaches no broker and returns 0.
#pragma once

// Publishes payload on topic over every usable broker; the number that took it.
using publish_fn = int (*)(const char* topic, const char* payload, int qos);

void publish_install(publish_fn fn);
int publish_to_all(const char* topic, const char* payload, int qos);
