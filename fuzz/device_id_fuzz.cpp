// The device number file (Deviceld.txt) as the factory or a 2002 left it:
// read at start-up, its code selects the model, and the topics are formed.
// Whatever the file holds, the number is its first line, and the topics name
// either that number (code recognised) or the all-zero one.
//
// An empty file makes start-up wait for a number that never comes (the board
// cannot name itself); for that input the harness requests the process stop,
// which is the only way out of that wait, and checks that no number was taken.
#include <cstddef>
#include <cstdint>
#include <string>

#include "actuation/actuation.h"
#include "actuation/model_registry.h"
#include "core/stop.h"
#include "device/device_id.h"
#include "fuzz_support.h"

namespace {

void check(bool ok, const char* what, const std::string& number) {
    fuzzsupport::check(ok, what, "number '" + number + "'");
}

// What fgets into the 30-byte buffer gives, as a C string, without its line feed.
std::string expected_number(const uint8_t* data, size_t size) {
    std::string line;
    for (size_t i = 0; i < size && line.size() < 29; ++i) {
        line.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n') break;
    }
    line = line.c_str();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Codes whose models the actuation tables set up, with the model they select.
int model_of(const std::string& code) {
    static const struct {
        const char* code;
        int model;
    } kRows[] = {{"0101", 101}, {"0102", 102}, {"0103", 103}, {"0104", 104},
                 {"0105", 105}, {"0106", 106}, {"0107", 107}, {"0202", 202}, {"0203", 203},
                 {"0204", 204}, {"0206", 206}, {"0207", 207}, {"0301", 301}, {"0302", 302},
                 {"0401", 401}, {"0403", 403}, {"0404", 404}, {"0405", 405}, {"0406", 406},
                 {"0501", 501}, {"0502", 502}};
    for (const auto& row : kRows)
        if (code == row.code) return row.model;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    fuzzsupport::board_install_checked();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    device_id_forget();
    fuzzsupport::write_file(device_id_path(), reinterpret_cast<const char*>(data), size);

    if (size == 0) {
        stop_request();
        device_id_file_init();
        stop_rearm();
        check(device_id_function()[0] == '\0', "a number from an empty file", device_id_function());
        return 0;
    }

    device_id_file_init();
    const std::string number = device_id_function();
    check(number == expected_number(data, size), "number is not the file's first line", number);

    device_mqtt_topic_init(device_model_select);
    const bool recognised = !device_name_exists_failed();
    const std::string pure = mqtt_topic_pure_number();
    check(pure == (recognised ? number.substr(0, 14) : std::string("00000000000000")), "wrong topic number", number);
    check(mqtt_topic_app2dev_number() == "app2dev/" + pure, "app2dev topic", number);
    check(mqtt_topic_dev2app_number() == "dev2app/" + pure, "dev2app topic", number);
    check(mqtt_topic_ser2dev_number() == "ser2dev/" + pure, "ser2dev topic", number);
    // Model codes are four characters: a shorter one recognises nothing.
    if (recognised) check(number.size() >= 6, "a short code was recognised", number);
    const int model = recognised ? model_of(number.substr(2, 4)) : 0;
    check(g_device_type.load() == model, "selected model does not match the code", number);

    // Back to no model, as the next start-up finds it.
    actuation_end_tasks();
    actuation_deselect();
    fuzzsupport::board_install_checked();
    return 0;
}
