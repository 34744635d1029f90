// The cloud's getConfig answer as the companion deployment reads it. Links
// point nowhere reachable inside the test namespaces, so downloads fail
// fast. Checks: the result is 0 or -1, the streaming mode is the answer's
// "webrtcMode" (cut to 31 characters) whenever that is a string inside
// "data"."moreInfo" and "web" when the answer has none, and no temporary
// download file is left in the companion directory.
#include <glob.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "maintenance/companion_deploy.h"

namespace {

std::string s_answer;

int fetch_answer(std::string& body, std::string& /*error*/) {
    body = s_answer;
    return 0;
}

// The mode the answer names, or null when it names none.
const char* answer_mode(const cJSON* root) {
    const cJSON* more = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "data"), "moreInfo");
    return cJSON_IsObject(more) ? json_get_string(more, "webrtcMode") : nullptr;
}

size_t part_files_left() {
    glob_t found{};
    const std::string pattern = companion_executable_path() + "*.part-*";
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
    size_t n = rc == 0 ? found.gl_pathc : 0;
    ::globfree(&found);
    found = {};
    const std::string archive_pattern = companion_archive_path() + ".part-*";
    if (::glob(archive_pattern.c_str(), 0, nullptr, &found) == 0) n += found.gl_pathc;
    ::globfree(&found);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    companion_forget();
    s_answer.assign(reinterpret_cast<const char*>(data), size);
    companion_source_t source;
    source.fetch_config = fetch_answer;
    source.device_number = "12010100000001";
    const int rc = relaycam_deploy_check_and_update(source);
    fuzzsupport::check(rc == 0 || rc == -1, "deploy result", std::to_string(rc));
    JsonPtr root(cJSON_ParseWithLength(s_answer.data(), s_answer.size()));
    const char* mode = answer_mode(root.get());
    const std::string expected = mode != nullptr ? std::string(mode).substr(0, 31) : "web";
    fuzzsupport::check(companion_webrtc_mode() == expected, "streaming mode", companion_webrtc_mode());
    fuzzsupport::check(part_files_left() == 0, "no temporary download left", std::to_string(part_files_left()));
    return 0;
}
