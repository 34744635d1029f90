// Client ids: a broker drops the older of two sessions that share an id, so
// ids must not repeat across the fleet (one device number per vehicle) nor
// between the brokers of one vehicle. The first half comes from the device
// number, the second half is random per client.
#include <cstdint>
#include <cstdio>
#include <string>

#include "messaging/mqtt_pool.h"

namespace {

// FNV-1a over the device number, folded to 16 bits by xor of the halves.
uint16_t device_number_hash16(const std::string& device_number) {
    constexpr uint32_t kFnvOffset = 2166136261u;
    constexpr uint32_t kFnvPrime = 16777619u;
    uint32_t hash = kFnvOffset;
    for (const char c : device_number) {
        hash ^= static_cast<uint8_t>(c);
        hash *= kFnvPrime;
    }
    return static_cast<uint16_t>((hash >> 16) ^ (hash & 0xffffu));
}

}  // namespace

std::string mqtt_client_id_compose(const std::string& device_number, uint16_t random_bits) {
    char id[9];
    std::snprintf(id, sizeof id, "%04x%04x", static_cast<unsigned>(device_number_hash16(device_number)),
                  static_cast<unsigned>(random_bits));
    return id;
}
