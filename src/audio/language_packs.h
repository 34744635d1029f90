// Language packs and the reachability check. The prompt files of every
// language are fetched once from the maker's storage (base URL setting) with
// the agent's HTTPS client and kept on the board, so prompts work offline.
#pragma once

#include <string>

// What the audio code needs from the device identity and the cloud
// configuration, installed by the app (those are sibling subsystems).
struct audio_cloud_hooks_t {
    int (*fetch_region_language)() = nullptr;  // applies the cloud's region language; 0 or -1
    std::string (*device_number)() = nullptr;  // the device number, "" when unknown
};
void audio_install_cloud_hooks(const audio_cloud_hooks_t& hooks);

// Region language, then every missing prompt file of Chinese and of "EN",
// "ja", "ko", "es" (in that order). Files already present are not fetched again.
void prepare_offline_audio_after_network();
// 1 when the internet is reachable (ping targets, the connectivity URL over
// HTTPS then HTTP, the cloud's getConfig), else 0; bounded to a few seconds.
int has_internet_connection();

// Foreign languages downloaded besides Chinese, in order.
constexpr const char* kPackLanguages[] = {"EN", "ja", "ko", "es"};
// Total time the reachability check may take, in milliseconds.
constexpr long kReachabilityBudgetMs = 5000;
