// PulseAudio registration through pactl, every call with an argument vector
// and a time-out (pactl waits for a server that may be starting).
#include "audio/sound_devices.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/handles.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"

const char kYundeaProfileBlock[] =
    "# 为 Yundea 1076 USB 二合一设备添加配置\n[Mapping yundea-input]\ndevice-strings = hw:%f,0\ndirection = "
    "input\npriority = 100\nchannel-map = mono\n\n[Mapping yundea-output]\ndevice-strings = hw:%f,0\ndirection "
    "= output\npriority = 100\nchannel-map = left,right\n\n[Profile yundea-duplex]\ninput-mappings = "
    "yundea-input\noutput-mappings = yundea-output\npriority = 200\n";

namespace {

// Passed to every load-module as "device=hw:2,0" and required on a module-list line before that
// module counts as registered.
constexpr const char* kCardDevice = "hw:2,0";
constexpr int64_t kProfileSettleMs = 12000;
constexpr int64_t kRegisterPauseMs = 1000;
constexpr int64_t kModuleSettleMs = 100;
constexpr size_t kOutputMax = 511;
constexpr size_t kNameMax = 255;
// Every pactl call is bounded by this, so a server that never answers cannot stall start-up.
constexpr std::chrono::milliseconds kPactlTimeout{5000};

// clang-format off
// Endpoint ranking: the first row whose text the name contains gives its rank.
const struct { int rank; const char* sink; const char* source; } kEndpointRanks[] = {
    // rank  sink name contains       source name contains
    {4,      "yundea-output",         "yundea-input"},
    {3,      "alsa_output.usb-",      "alsa_input.usb-"},
    {2,      "alsa_output.hw_2_0",    "alsa_input.hw_2_0"},
};
// clang-format on

CommandResult pactl(const std::vector<std::string>& args, bool with_stderr = false) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions options;
    options.timeout = kPactlTimeout;
    // load-module reports its reason ("Module exists") on stderr.
    options.merge_stderr = with_stderr;
    // The command is run from an argument vector, so module and endpoint names reach pactl as
    // single arguments.
    return run_command(argv, options);
}

// With skip_startup_waits set, start-up goes straight on with no pause.
void settle(int64_t ms) {
    if (!settings().skip_startup_waits) stop_wait_ms(ms);
}

// Rows are tried in table order, so a name containing "yundea-output" ranks 4 even if it also
// contains "alsa_output.usb-". A name matching no row gets 0, and pulse_best_endpoint never picks
// it.
int rank_of(const std::string& name, bool sink) {
    for (const auto& row : kEndpointRanks)
        if (name.find(sink ? row.sink : row.source) != std::string::npos) return row.rank;
    return 0;
}

// The output lines joined with "; " (empty lines dropped), at most 511 characters.
std::string joined_output(const std::vector<std::string>& lines) {
    // Trailing CR/LF is stripped from each line first, so {"Failure: x\n", "\n"} gives "Failure:
    // x". The cap counts bytes.
    std::string out;
    for (const std::string& raw : lines) {
        std::string line = raw;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    if (out.size() > kOutputMax) out.resize(kOutputMax);
    return out;
}

bool says_loaded(const std::string& output) {
    return output.find("already loaded") != std::string::npos || output.find("Already loaded") != std::string::npos ||
           output.find("Module exists") != std::string::npos;
}

// The 100 ms pause gives a just-loaded module time to create its sink or source before the list is
// read. Only a result of 1 counts as success here.
bool activate_after_settle(bool sink, const char* label) {
    stop_wait_ms(kModuleSettleMs);
    return pulse_activate_existing_endpoint(sink, label) == 1;
}

}  // namespace

// The name is the second tab-separated field. "12\talsa_output.usb-A\tmodule…" gives
// "alsa_output.usb-A" with rank 3. Because the comparison is strict, the first line listed wins a
// tie. Names over 255 bytes are skipped.
std::string pulse_best_endpoint(const std::vector<std::string>& lines, bool sink) {
    std::string best;
    int best_rank = 0;
    for (const std::string& line : lines) {
        const size_t first = line.find('\t');
        if (first == std::string::npos) continue;
        const size_t second = line.find('\t', first + 1);
        std::string name = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (name.size() > kNameMax) continue;
        const int rank = rank_of(name, sink);
        if (rank > best_rank) {
            best_rank = rank;
            best = name;
        }
    }
    return best;
}

int pulse_activate_existing_endpoint(bool sink, const char* label) {
    const CommandResult list = pactl({"list", "short", sink ? "sinks" : "sources"});
    // If the listing fails, the result is 0 ("none found"), so the caller goes on to load a
    // module.
    if (list.status != 0) return 0;
    const std::string name = pulse_best_endpoint(list.lines, sink);
    if (name.empty()) return 0;
    const CommandResult set = pactl({sink ? "set-default-sink" : "set-default-source", name});
    if (set.status == 0) {
        my_zlog_info("%s 已存在并设为默认，复用 PulseAudio 端点: %s", label, name.c_str());
        return 1;
    }
    my_zlog_warn("%s 已存在但设为默认失败 exit=%d: %s", label, set.status, name.c_str());
    return -1;
}

bool pulse_module_exists(const std::string& module) {
    // A failed listing has no lines, so this gives false.
    const CommandResult list = pactl({"list", "modules", "short"});
    const std::string device = std::string("device=") + kCardDevice;
    for (const std::string& line : list.lines)
        if (line.find(module) != std::string::npos && line.find(device) != std::string::npos) return true;
    return false;
}

// Steps, in order: reuse a ranked endpoint if one exists; give up if the module is registered but
// has no endpoint, rather than load it twice; otherwise load it and activate the endpoint it
// creates. The result is 0 only once an endpoint has been made default, and -1 otherwise.
int pulse_load_alsa_module(const std::string& module, const char* label) {
    const bool sink = module == "module-alsa-sink";
    const int existing = pulse_activate_existing_endpoint(sink, label);
    // Returns 0 when an endpoint was made default. Returns -1 when one was found but could not be
    // made default.
    if (existing != 0) return existing == 1 ? 0 : -1;
    if (pulse_module_exists(module)) {
        my_zlog_warn("%s 模块已注册但未找到对应 PulseAudio 端点 (%s device=%s)", label, module.c_str(), kCardDevice);
        return -1;
    }
    const CommandResult load = pactl({"load-module", module, std::string("device=") + kCardDevice}, true);
    // A status of -1 with an error text is treated as pactl not running at all, and there is no
    // output to inspect.
    if (load.status == -1 && !load.error.empty()) {
        my_zlog_warn("%s 注册失败: 无法执行 pactl (%s)", label, load.error.c_str());
        return -1;
    }
    const std::string output = joined_output(load.lines);
    if (load.status == 0) {
        if (activate_after_settle(sink, label)) return 0;
        my_zlog_warn("%s 模块加载成功但没有可用端点 (%s device=%s)%s%s", label, module.c_str(), kCardDevice,
                     output.empty() ? "" : ", pactl: ", output.c_str());
        return -1;
    }
    // A refusal that says the module is already there is retried. The first attempt follows a
    // short pause and the second is immediate.
    if (says_loaded(output) || pulse_module_exists(module)) {
        if (activate_after_settle(sink, label)) return 0;
        if (pulse_activate_existing_endpoint(sink, label) == 1) return 0;
    }
    my_zlog_warn("%s 注册失败 (%s device=%s): exit=%d%s%s", label, module.c_str(), kCardDevice, load.status,
                 output.empty() ? ", pactl 无输出" : ", pactl: ", output.c_str());
    return -1;
}

int audio_wheat_init() { return pulse_load_alsa_module("module-alsa-sink", "喇叭"); }
int audio_speaker_init() { return pulse_load_alsa_module("module-alsa-source", "麦"); }

void audio_devices_message(const cJSON* /*body*/) {
    audio_wheat_init();
    audio_speaker_init();
}

// Failures are only logged by the two registrations, so start-up never stops here.
int audio_init() {
    settle(kRegisterPauseMs);
    audio_wheat_init();
    settle(kRegisterPauseMs);
    audio_speaker_init();
    return 0;
}

int audio_config_init() {
    // The wait comes before the file is read.
    settle(kProfileSettleMs);
    const std::string path = board_path(settings().audio_profile_set);
    std::string content;
    {
        FilePtr f(std::fopen(path.c_str(), "rb"));
        if (!f) {
            std::fprintf(stderr, "无法打开配置文件进行读取: %s\n", std::strerror(errno));
            return 1;
        }
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) content.append(buffer, n);
        // After a read error the partial content is still searched. If the block is not found, it
        // is appended.
        if (std::ferror(f.get())) my_zlog_warn("Error: Failed to read audio data");
    }
    if (content.find(kYundeaProfileBlock) != std::string::npos) return 0;
    my_zlog_info("未找到指定配置，正在追加到文件末尾...");
    FilePtr f(std::fopen(path.c_str(), "a"));
    if (!f) {
        my_zlog_error("无法打开配置文件进行写入");
        return 1;
    }
    // The leading newline keeps the block off the last line of an existing file that has no final
    // newline.
    std::fprintf(f.get(), "\n%s", kYundeaProfileBlock);
    // release() hands the stream to fclose, so FilePtr does not close it again. Write errors that
    // were buffered show up in fclose's result.
    if (std::fclose(f.release()) != 0) {
        my_zlog_error("无法打开配置文件进行写入");
        return 1;
    }
    my_zlog_info("配置已成功追加。");
    return 0;
}
