// The pan/tilt gimbals 401 and 404 (one product name, two models), gimbal
// 405 and the water-cannon turret 406, all run by one driver task. Not built
// yet: their codes are recognised and logged, and selection reports them as
// not found.
#include "actuation/model.h"

extern constinit const model_t k_ptz0401_model = {
    .code = "0401",
    .id = 401,
    .registry_index = 15,
    .selection_log = "使用型号",
    .display_name = "云台相机",
    .name = "ptz0401",
};

extern constinit const model_t k_ptz0404_model = {
    .code = "0404",
    .id = 404,
    .registry_index = 16,
    .selection_log = "使用型号",
    .display_name = "云台相机",
    .name = "ptz0404",
};

extern constinit const model_t k_ptz0405_model = {
    .code = "0405",
    .id = 405,
    .registry_index = 17,
    .selection_log = "使用云台0405，型号",
    .display_name = "云台0405",
    .name = "ptz0405",
};

extern constinit const model_t k_ptz0406_model = {
    .code = "0406",
    .id = 406,
    .registry_index = 21,
    .selection_log = "使用水枪炮台0406，型号",
    .display_name = "水枪炮台",
    .name = "ptz0406",
};
