/*
 * While a PublishCapture lives, capture_publish is the installed publish hook. Every publish is
 * recorded in file-level storage under a mutex and answered with the count set by set_reached. The
 * constructor clears the record and resets that count to 1; the destructor uninstalls the hook.
 * payloads_of_type keeps the payloads whose head.message_type equals the given type.
 */
#include "support/publish_capture.h"

#include <atomic>
#include <mutex>

#include "core/json.h"
#include "core/publish.h"

namespace testsupport {

namespace {

std::mutex s_capture_mutex;
std::vector<PublishedMessage> s_captured;  // guarded by s_capture_mutex
std::atomic<int> s_reached{1};

int capture_publish(const char* topic, const char* payload, int qos) {
    std::lock_guard<std::mutex> lock(s_capture_mutex);
    // Null topic or payload is recorded as "".
    s_captured.push_back({topic != nullptr ? topic : "", payload != nullptr ? payload : "", qos});
    return s_reached.load();
}

}  // namespace

PublishCapture::PublishCapture() {
    clear();
    s_reached.store(1);
    publish_install(capture_publish);
}

PublishCapture::~PublishCapture() { publish_install(nullptr); }

std::vector<PublishedMessage> PublishCapture::messages() const {
    std::lock_guard<std::mutex> lock(s_capture_mutex);
    return s_captured;
}

std::vector<std::string> PublishCapture::payloads_of_type(int type) const {
    std::vector<std::string> out;
    for (const PublishedMessage& m : messages()) {
        JsonPtr doc = json_parse(m.payload);
        int found = 0;
        if (json_get_int(cJSON_GetObjectItemCaseSensitive(doc.get(), "head"), "message_type", found) && found == type)
            out.push_back(m.payload);
    }
    return out;
}

void PublishCapture::clear() {
    std::lock_guard<std::mutex> lock(s_capture_mutex);
    s_captured.clear();
}

void PublishCapture::set_reached(int brokers) { s_reached.store(brokers); }

}  // namespace testsupport
