// The getConfig answer of the device API: whatever the cloud (or something
// pretending to be it) sends, the record keeps at most ten NUL-terminated
// broker names and a NUL-terminated video page, and the language is one the
// voice prompts know.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/cloud_config.h"

#include "fuzz_support.h"

namespace {

void check(bool ok, const char* what) { fuzzsupport::check(ok, "cloud config", what); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cloud_config_forget();
    const std::string text(reinterpret_cast<const char*>(data), size);  // c_str() ends it with a NUL
    const int rc = parse_device_config(text.c_str());
    check(rc == 0 || rc == -1, "result neither 0 nor -1");

    const mqtt_cam_config_t config = cloud_config_snapshot();
    check(config.mqtt_count >= 0 && config.mqtt_count <= 10, "broker count outside 0..10");
    for (const auto& host : config.mqtt_hosts)
        check(std::memchr(host, '\0', sizeof host) != nullptr, "broker name not terminated");
    check(std::memchr(config.video_url, '\0', sizeof config.video_url) != nullptr, "video page not terminated");
    check(cloud_config_brokers().size() == static_cast<size_t>(config.mqtt_count), "broker list and count differ");
    const std::string language = cloud_region_language();
    check(language == "zh" || language == "EN", "unknown region language");
    return 0;
}
