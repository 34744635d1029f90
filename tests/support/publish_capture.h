// Captures what modules publish through core/publish.h, for the scope of one
// test: every message with its topic and QoS, and a chosen number of brokers
// that "took" it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct PublishedMessage {
    std::string topic;
    std::string payload;
    int qos;
};

// One capture at a time (the publish seam is process-wide); the previous
// function is removed on destruction.
class PublishCapture {
public:
    PublishCapture();
    ~PublishCapture();
    PublishCapture(const PublishCapture&) = delete;
    PublishCapture& operator=(const PublishCapture&) = delete;

    std::vector<PublishedMessage> messages() const;
    // Payloads whose "head"."message_type" is `type`.
    std::vector<std::string> payloads_of_type(int type) const;
    void clear();
    // What the publish returns: brokers that took the message (1 unless set).
    void set_reached(int brokers);
};

}  // namespace testsupport
