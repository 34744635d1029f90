// The configuration file: whatever it holds, loading either fails with a
// message naming the file and line, or gives settings that pass every check
// the keys have (start-up relies on them without looking again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "fuzz_support.h"

namespace {

std::string s_path;

void check(bool ok, const char* what, const std::string& error) {
    fuzzsupport::check(ok, what, "error '" + error + "'");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    s_path = fuzzsupport::board_root() + "/agent.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::write_file(s_path, reinterpret_cast<const char*>(data), size);
    Settings s;
    std::string error;
    const int rc = settings_load_file(s_path, s, error);
    if (rc != 0) {
        check(rc == -1, "result neither 0 nor -1", error);
        check(error.rfind(s_path + ": line ", 0) == 0, "error does not name file and line", error);
        return 0;
    }
    check(error.empty(), "error text on success", error);
    check(s.board_io == "auto" || s.board_io == "wiringpi" || s.board_io == "sim", "board_io unchecked", error);
    check(!s.root_dir.empty() && s.root_dir[0] == '/', "root_dir not absolute", error);
    check(s.api_base_url.rfind("https://", 0) == 0, "api_base_url not https", error);
    check(s.mqtt_port >= 1 && s.mqtt_port <= 65535, "mqtt_port out of range", error);
    std::vector<unsigned> uids;
    check(settings_parse_uid_list(s.ipc_allowed_uids, uids), "ipc_allowed_uids unchecked", error);
    return 0;
}
