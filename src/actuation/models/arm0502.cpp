// Model 502, the six-axis gripper arm on a mecanum chassis, driven over a
// serial line. The model is not built yet: its code is recognised and logged,
// and selection reports it as not found.
#include "actuation/model.h"

extern constinit const model_t k_arm0502_model = {
    .code = "0502",
    .id = 502,
    .registry_index = 22,
    .selection_log = "使用六自由度抓手机械臂(0502)，型号",
    .display_name = "六轴机械臂",
    .name = "arm0502",
};
