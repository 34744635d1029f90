// Downloads go to a temporary name in the target folder and are renamed when
// complete (core/https_client.h), so a cut transfer leaves nothing under the
// final name and is retried the next time the board comes online.
#include "audio/language_packs.h"

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>

#include "audio/prompts.h"
#include "core/clock.h"
#include "core/command_runner.h"
#include "core/file_util.h"
#include "core/https_client.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"

namespace {

constexpr int kNamedPrompts = 6;  // the first names of the catalogue; their failures are logged
constexpr HttpsLimits kPromptDownload{30, 10, 4 * 1024 * 1024};
constexpr size_t kProbeBodyMax = 1023;
constexpr long kPingWaitS = 2;
constexpr long kProbeLimitMs = 3000;

std::mutex s_hooks_mutex;
audio_cloud_hooks_t s_hooks;  // guarded by s_hooks_mutex

audio_cloud_hooks_t hooks() {
    std::lock_guard<std::mutex> lock(s_hooks_mutex);
    return s_hooks;
}

// Fetches the missing files of one language; Chinese reports its named prompts.
void download_language(const std::string& code) {
    const bool chinese = audio_language_is_chinese(code);
    const std::string base = settings().audio_pack_base_url + (chinese ? "" : code + "/");
    int count = 0;
    const char* const* names = prompt_file_names(count);
    for (int i = 0; i < count && !stop_requested(); ++i) {
        const std::string path = audio_prompt_path(code, names[i]);
        if (file_exists(path)) continue;
        std::string error;
        if (https_download_file(base + names[i], path, error, kPromptDownload) != 0 && chinese && i < kNamedPrompts)
            my_zlog_warn("下载失败 [zh]: %s", names[i]);
    }
}

// Milliseconds left of the check's budget (never negative).
long remaining_ms(int64_t deadline_us) {
    const int64_t left = deadline_us - clock_get().monotonic_us();
    return left > 0 ? static_cast<long>(left / 1000) : 0;
}

bool ping_reaches(const std::string& target, long budget_ms) {
    if (budget_ms <= 0) return false;
    CommandOptions options;
    options.capture_stdout = false;
    // ping's own -W does not cover its name lookup; the runner's limit does.
    options.timeout = std::chrono::milliseconds(budget_ms);
    options.end_on_stop = true;  // the agent's stop does not wait for an answer
    return run_command({"ping", "-c", "1", "-W", std::to_string(kPingWaitS), "--", target}, options).status == 0;
}

bool connectivity_url_reaches(const std::string& url, long budget_ms) {
    return http_probe_status(url, std::min(budget_ms, kProbeLimitMs)) == 204;
}

// The cloud itself: its getConfig answer carries a "data" member for this board.
bool getconfig_reaches(long budget_ms) {
    const audio_cloud_hooks_t h = hooks();
    const std::string number = h.device_number != nullptr ? h.device_number() : std::string();
    if (number.empty() || budget_ms <= 0) return false;
    std::string body;
    std::string error;
    const long limit_s = std::max(1L, std::min(budget_ms, kProbeLimitMs) / 1000);
    const std::string url = settings().api_base_url + "/device/getConfig?deviceNo=" + url_escape(number);
    if (https_get_bounded(url, body, error, HttpsLimits{limit_s, limit_s, 64 * 1024}) != 0) return false;
    if (body.size() > kProbeBodyMax) body.resize(kProbeBodyMax);
    JsonPtr doc = json_parse(body);
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(doc.get(), "data");
    return data != nullptr && !cJSON_IsNull(data);
}

std::string http_form(const std::string& https_url) {
    return https_url.rfind("https://", 0) == 0 ? "http://" + https_url.substr(8) : https_url;
}

}  // namespace

void audio_install_cloud_hooks(const audio_cloud_hooks_t& h) {
    std::lock_guard<std::mutex> lock(s_hooks_mutex);
    s_hooks = h;
}

int has_internet_connection() {
    const int64_t deadline_us = clock_get().monotonic_us() + kReachabilityBudgetMs * 1000;
    std::istringstream targets(settings().reachability_targets);
    std::string target;
    while (targets >> target && !stop_requested())
        if (ping_reaches(target, remaining_ms(deadline_us))) return 1;
    if (stop_requested()) return 0;
    const std::string url = settings().connectivity_url;
    if (!url.empty()) {
        if (connectivity_url_reaches(url, remaining_ms(deadline_us))) return 1;
        if (connectivity_url_reaches(http_form(url), remaining_ms(deadline_us))) return 1;
    }
    return getconfig_reaches(remaining_ms(deadline_us)) ? 1 : 0;
}

void prepare_offline_audio_after_network() {
    const audio_cloud_hooks_t h = hooks();
    if (h.fetch_region_language == nullptr || h.fetch_region_language() != 0)
        my_zlog_warn("拉取区域语言失败，使用本地已保存语言: %s", audio_get_language().c_str());
    if (settings().audio_pack_base_url.empty()) return;
    create_directory_if_not_exists(audio_dir());
    download_language("zh");
    for (const char* code : kPackLanguages) {
        if (stop_requested()) return;
        create_directory_if_not_exists(audio_dir() + "/" + code);
        download_language(code);
    }
}
