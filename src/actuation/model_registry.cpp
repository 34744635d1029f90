// Model registry: one program serves every vehicle, and the four-digit model
// code inside the device number decides which. The code is looked up in the
// model rows (code -> registry index); the index selects the row whose id is
// handed to the actuation
// framework and whose selection line is logged. A code that is not
// recognised is not a start-up failure: the agent carries on with the
// all-zero topics so the cloud can still reach it and rename it.
#include "actuation/model_registry.h"

#include <atomic>
#include <string>

#include "actuation/actuation.h"
#include "actuation/deselect_parts.h"
#include "actuation/model.h"
#include "core/mylog.h"

namespace {

constexpr size_t kCodeOffset = 2;  // characters 3..6 of the device number
constexpr size_t kCodeLen = 4;
constexpr const char* kBoardName = "香橙派";

// Read by the topic formation and the WiFi agent after the single start-up
// selection; atomic because those run on other threads.
std::atomic<bool> s_device_name_exists{false};

// Characters 3..6 of the number; shorter when the number is shorter.
std::string model_code_of(const char* device_number) {
    const std::string number = device_number != nullptr ? device_number : "";
    if (number.size() <= kCodeOffset) return "";
    return number.substr(kCodeOffset, kCodeLen);
}

}  // namespace

int registry_index_of(const char* code) {
    const model_t* row = model_by_code(code);
    return row != nullptr ? row->registry_index : -1;
}

int device_judg(int index, const char* code) {
    const model_t* row = model_by_registry_index(index);
    if (row == nullptr || row->id == 0) {
        my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
        s_device_name_exists.store(true);
        return 0;
    }
    device_init(row->id);
    s_device_name_exists.store(false);
    my_zlog_info("%s%s", row->selection_log, code != nullptr ? code : "");
    return 0;
}

bool device_model_select(const char* device_number) {
    const std::string code = model_code_of(device_number);
    my_zlog_info("开始初始化了");
    device_judg(registry_index_of(code.c_str()), code.c_str());
    my_zlog_info("判断成功了");
    return !s_device_name_exists.load();
}

const model_t* device_model_row(const char* device_number) {
    return model_by_code(model_code_of(device_number).c_str());
}

bool device_name_exists_failed() { return s_device_name_exists.load(); }

const char* device_display_name(const char* code) {
    const model_t* row = model_by_code(code);
    return row != nullptr && row->display_name != nullptr ? row->display_name : kBoardName;
}

void model_registry_forget() { s_device_name_exists.store(false); }
