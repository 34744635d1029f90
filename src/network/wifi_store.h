// The saved WiFi store: the only code that talks to NetworkManager (through
// nmcli and its keyfile folder). It lists, saves, deletes and connects
// profiles, keeps the number of saved networks bounded with the factory
// network protected, and runs the cloud's slow saves and deletes one at a
// time on its own one-thread pool.
//
// Every change to the saved set (save, eviction, delete, connect that may
// create a profile) and every read or write of the current SSID happens under
// one mutex, whichever path asks (cloud worker, App agent, offline recovery,
// provisioning): two saves can never both pass the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "network/nmcli_parse.h"

struct saved_wifi_t {
    std::string name;    // profile name (the SSID for profiles this agent creates)
    int64_t stamp_s = 0;  // keyfile modification time; 0 when no keyfile was found
};

// Refreshes the current SSID from nmcli and returns it ("" when none is active).
std::string get_current_wifi();
// The SSID read by the last refresh.
std::string wifi_current_ssid();

// Profiles on disk in directory order, then those known only to NetworkManager.
std::vector<saved_wifi_t> collect_saved_wifi_entries(size_t capacity = kWifiListMax);
bool wifi_connection_exists(const std::string& name);
int count_non_default_saved_wifi();
// 0 and the stored password, or -1.
int read_wifi_psk_from_profile(const std::string& name, std::string& psk);
bool wifi_profile_is_in_use(const std::string& name);

// Credential rules: both present, at most 63 bytes, none of " ` $ | ; \ .
int validate_wifi_credentials(const std::string& ssid, const std::string& password);
int validate_wifi_ssid(const std::string& ssid);

int save_wifi_via_nmcli(const std::string& ssid, const std::string& password);
// Password may be empty: keeps an existing profile's password or restores a just-deleted one.
int orange_pi_save_wifi(const std::string& ssid, const std::string& password);
// Credential rules and the limit apply; "" = connect without a password.
int orange_pi_connect_wifi(const std::string& ssid, const std::string& password);
// QR provisioning: no rules or limit, the password argument always given;
// only a name or password starting with '-' (nmcli could read it as an option) is refused.
int wifi_connect_unchecked(const std::string& ssid, const std::string& password);
int enforce_saved_wifi_limit(const std::string& ssid);
// 0 deleted, -1 failed or empty, -2 factory network, -3 in use.
int device_wifi_delete_saved_profile(const std::string& name);
// "nmcli connection up id NAME ifname IF": the exit status (-1 not started or
// a name starting with '-').
int wifi_activate_profile(const std::string& name);

// Visible networks of the cloud scan (strongest per SSID, sorted, at most
// 100); `started` false when nmcli could not run.
std::vector<visible_wifi_t> wifi_scan_listing(bool& started);
// The same with a fresh scan, at most 32 networks (offline recovery).
std::vector<visible_wifi_t> wifi_scan_fresh(bool& started);

// The short-lived tables that make a delete and save of the same network,
// sent close together, come out as an update.
void wifi_record_save_request(const std::string& ssid);
void clear_recent_deleted_password(const std::string& ssid);
// Zeroes remembered passwords older than their window (also done on each access).
void wifi_forget_expired_credentials();
constexpr int64_t kSaveGuardWindow_s = 5;
constexpr int64_t kDeletedPasswordWindow_s = 60;

// The cloud's queued work, run one at a time in queue order. Each kind has a
// bound on what may wait (kWifiDeletesPendingMax, kWifiSavesPendingMax); a
// task beyond it is refused. 0 queued, -1 not.
enum class WifiTaskKind { kSave, kDelete };
constexpr int kWifiDeletesPendingMax = 4;
constexpr int kWifiSavesPendingMax = 16;
int submit_wifi_task(std::function<void()> task, const char* label, WifiTaskKind kind);
// Save worker: true when saved.
bool wifi_save_worker(const std::string& ssid, const std::string& password);
enum class WifiDeleteOutcome { kDeleted, kProtected, kFailed, kDropped };
// Delete worker: waits 2 s first; dropped when the same network was asked
// to be saved within the last 5 s.
WifiDeleteOutcome wifi_delete_worker(const std::string& ssid);

// What the App's LAN agent asks.
JsonPtr app_wifi_list_query();
int app_wifi_check_saved(const std::string& ssid);
int app_wifi_switch(const std::string& ssid);
int app_wifi_delete(const std::string& ssid);

// The stop path: runs what is queued and joins the pool's thread.
void wifi_store_stop();
