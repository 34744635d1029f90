// Shared between the store's files: the nmcli runner and the one change mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/command_runner.h"

// Guards every change to the saved set and the current SSID. Recursive:
// a save takes it and then evicts and writes through functions that take it too.
std::recursive_mutex& wifi_change_mutex();

// Runs nmcli with `args` (never a shell); listings are bounded to a few seconds,
// activations to NetworkManager's own connect time.
CommandResult nmcli_run(const std::vector<std::string>& args, bool long_running = false);

// The keyfile folder (board path) and a profile's own file ("" when the name has none).
std::string wifi_keyfile_dir();
std::string wifi_own_keyfile(const std::string& name);

// Remembered password of a profile deleted by the cloud within the window.
bool wifi_recent_deleted_password(const std::string& ssid, std::string& password);
void wifi_remember_deleted_password(const std::string& ssid, const std::string& password);
// True when a save of `ssid` was requested within the last 5 s.
bool wifi_save_recently_requested(const std::string& ssid);

// Overwrites a secret's bytes before its memory is released.
void secure_clear(std::string& secret);
