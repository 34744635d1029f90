/*
 * Holds the device number under one mutex and derives the report topics from it; each getter
 * returns a copy taken under the lock, and the positioning topic stays empty until a number is
 * set.
 */
#include "actuation/report_topics.h"

#include <mutex>

namespace {

std::mutex s_topic_mutex;  // s_number
std::string s_number;

}  // namespace

void actuation_set_device_number(const std::string& number) {
    std::lock_guard<std::mutex> lock(s_topic_mutex);
    s_number = number;
}

std::string actuation_number_topic() {
    std::lock_guard<std::mutex> lock(s_topic_mutex);
    return s_number;
}

std::string actuation_positioning_topic() {
    std::lock_guard<std::mutex> lock(s_topic_mutex);
    return s_number.empty() ? std::string() : "positioning/" + s_number;
}
