// The two short-lived tables of the store. A phone edit arrives as a delete
// and a save of the same name close together, in either order: recent save
// requests make a late delete a no-op, and a deleted profile's password is
// remembered for a minute so a save without password can restore it. Slots
// are fixed (8 each) and reused oldest first; a remembered password is zeroed
// as soon as its minute is over rather than left in memory.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "network/nmcli_parse.h"
#include "network/wifi_internal.h"
#include "network/wifi_store.h"

namespace {

constexpr size_t kTableSlots = 8;

struct guard_slot_t {
    std::string ssid;  // "" = free
    int64_t time_s = 0;
};

struct credential_slot_t {
    std::string ssid;  // "" = free
    std::string password;
    int64_t time_s = 0;
};

std::mutex s_wifi_save_guard_mutex;  // guards both tables
std::array<guard_slot_t, kTableSlots> s_wifi_save_guards;
std::array<credential_slot_t, kTableSlots> s_deleted_credentials;

// Windows are durations: monotonic seconds, so a clock step at boot neither
// extends nor ends them.
int64_t now_s() { return clock_get().monotonic_us() / 1000000; }

bool within(int64_t since_s, int64_t window_s) {
    const int64_t age = now_s() - since_s;
    return age >= 0 && age <= window_s;
}

void clear_slot(credential_slot_t& slot) {
    secure_clear(slot.ssid);
    secure_clear(slot.password);
    slot.ssid.clear();
    slot.password.clear();
    slot.time_s = 0;
}

void purge_expired_locked() {
    for (credential_slot_t& slot : s_deleted_credentials)
        if (!slot.ssid.empty() && !within(slot.time_s, kDeletedPasswordWindow_s)) clear_slot(slot);
}

// The slot holding `ssid`, else the first free one, else the oldest (first on ties).
template <typename Slots>
auto& choose_slot(Slots& slots, const std::string& ssid) {
    for (auto& slot : slots)
        if (slot.ssid == ssid) return slot;
    for (auto& slot : slots)
        if (slot.ssid.empty()) return slot;
    auto* oldest = &slots[0];
    for (auto& slot : slots)
        if (slot.time_s < oldest->time_s) oldest = &slot;
    return *oldest;
}

}  // namespace

void secure_clear(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

void wifi_record_save_request(const std::string& ssid) {
    if (ssid.empty()) return;
    std::lock_guard<std::mutex> lock(s_wifi_save_guard_mutex);
    guard_slot_t& slot = choose_slot(s_wifi_save_guards, ssid);
    slot.ssid = cut_utf8(ssid, kWifiNameMax);
    slot.time_s = now_s();
}

bool wifi_save_recently_requested(const std::string& ssid) {
    if (ssid.empty()) return false;
    std::lock_guard<std::mutex> lock(s_wifi_save_guard_mutex);
    for (const guard_slot_t& slot : s_wifi_save_guards)
        if (slot.ssid == ssid) return within(slot.time_s, kSaveGuardWindow_s);
    return false;
}

void wifi_remember_deleted_password(const std::string& ssid, const std::string& password) {
    if (ssid.empty() || password.empty()) return;
    std::lock_guard<std::mutex> lock(s_wifi_save_guard_mutex);
    purge_expired_locked();
    credential_slot_t& slot = choose_slot(s_deleted_credentials, ssid);
    clear_slot(slot);
    slot.ssid = ssid;
    slot.password = password;
    slot.time_s = now_s();
}

bool wifi_recent_deleted_password(const std::string& ssid, std::string& password) {
    std::lock_guard<std::mutex> lock(s_wifi_save_guard_mutex);
    purge_expired_locked();
    for (const credential_slot_t& slot : s_deleted_credentials) {
        if (slot.ssid != ssid) continue;
        if (slot.password.empty()) return false;
        password = slot.password;
        return true;
    }
    return false;
}

void clear_recent_deleted_password(const std::string& ssid) {
    std::lock_guard<std::mutex> lock(s_wifi_save_guard_mutex);
    for (credential_slot_t& slot : s_deleted_credentials) {
        if (slot.ssid == ssid) {
            clear_slot(slot);
            return;
        }
    }
}

void wifi_forget_expired_credentials() {
    std::lock_guard<std::mutex> lock(s_wifi_save_guard_mutex);
    purge_expired_locked();
}
