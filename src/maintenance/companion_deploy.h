// Companion program deployment: at start the cloud says which streaming mode
// this vehicle uses; for "relaycam" the companion executable and its support
// archive are installed or updated against the MD5 hashes the cloud
// publishes. Downloads land in a temporary file beside the target and replace
// it only once their hash matched, so a failed download never loses the
// working program and a running executable is replaced, not rewritten.
#pragma once

#include <string>

// Fetches the cloud's getConfig answer for this vehicle (installed by the
// app, which knows the device API): 0 with the body, -1 with error text.
using config_fetch_fn = int (*)(std::string& body, std::string& error);

struct companion_source_t {
    config_fetch_fn fetch_config = nullptr;
    std::string device_number;
};

// 0 when the streaming mode was read (whatever it is), -1 when the answer
// could not be had or lacks what the mode needs.
int relaycam_deploy_check_and_update(const companion_source_t& source);

// The streaming mode of the last answer; "web" until one was read.
std::string companion_webrtc_mode();
void companion_forget();

// Board paths of the companion executable and support archive.
std::string companion_executable_path();
std::string companion_archive_path();

// MD5 of a file as 32 lower-case hexadecimal digits; 0, or -1 when it cannot be read.
int calculate_file_hash(const std::string& path, std::string& hex);
