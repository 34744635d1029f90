// SoC temperature and IPv4 address texts for the heartbeat. The heartbeat
// thread writes them and other threads may read them, so both live behind
// s_readings_mutex and leave only as copies.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/handles.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "sensors/board_readings.h"

namespace {

constexpr const char* kThermalFile = "/sys/class/thermal/thermal_zone0/temp";
// The thermal file holds millidegrees; more than 19 characters is not a reading.
constexpr size_t kMaxThermalChars = 19;
// Room of the temperature text, terminator included ("°" takes two bytes).
constexpr size_t kTemperatureTextBytes = 20;
constexpr const char* kDegreesCelsius = "°C";

std::mutex s_readings_mutex;  // guards the two texts
std::string s_temperature;
std::string s_ip_address;

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

// "%.2f°C" within the text's room. When the number leaves no room for the
// whole unit, the unit is left out rather than cut inside the two-byte "°",
// which would make the heartbeat's JSON invalid UTF-8.
std::string temperature_format(float celsius) {
    char text[kTemperatureTextBytes];
    const int n = std::snprintf(text, sizeof text, "%.2f", static_cast<double>(celsius));
    if (n < 0) return {};
    std::string out(text);
    if (out.size() + std::strlen(kDegreesCelsius) < sizeof text) out += kDegreesCelsius;
    return out;
}

// 0 when the file is empty or holds no number, as strtod gives.
float read_thermal_celsius(std::FILE* file) {
    char text[kMaxThermalChars + 1] = {};
    const size_t got = std::fread(text, 1, kMaxThermalChars, file);
    text[got] = '\0';
    return static_cast<float>(std::strtod(text, nullptr)) / 1000.0f;
}

}  // namespace

int heat_tem() {
    FilePtr file(std::fopen(board_path(kThermalFile).c_str(), "r"));
    if (!file) {
        // Read for every heartbeat: a board without the zone says so once a minute.
        static LogLimit s_no_thermal_zone(kLogRepeatWindowUs, LogLimit::Key::text, log_limit_to_stderr);
        s_no_thermal_zone.error("无法打开温度文件: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string text = temperature_format(read_thermal_celsius(file.get()));
    std::lock_guard<std::mutex> lock(s_readings_mutex);
    s_temperature = text;
    return 0;
}

std::string temperature_text() {
    std::lock_guard<std::mutex> lock(s_readings_mutex);
    return s_temperature;
}

int ipaddr_obtain() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        LOG_LIMITED(error, "getifaddrs() error");
        return -1;
    }
    IfaddrsPtr list(raw);
    // The order the system lists them in; the last IPv4 address wins
    // (the loopback address too, when it comes last).
    std::string last;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // Interfaces without an address (down, or tunnels) have no ifa_addr.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) last = text;
    }
    if (!last.empty()) {
        std::lock_guard<std::mutex> lock(s_readings_mutex);
        s_ip_address = last;
    }
    return 0;
}

std::string ip_address_text() {
    std::lock_guard<std::mutex> lock(s_readings_mutex);
    return s_ip_address;
}

void board_readings_reset() {
    std::lock_guard<std::mutex> lock(s_readings_mutex);
    s_temperature.clear();
    s_ip_address.clear();
}
