// The boats, 301 (two ESCs, mixed like the tanks) and 302 (two H-bridge motor
// pairs with a steering-wheel mode). Not built yet: their codes are
// recognised and logged, and selection reports them as not found.
#include "actuation/model.h"

extern constinit const model_t k_ship0301_model = {
    .code = "0301",
    .id = 301,
    .registry_index = 14,
    .selection_log = "使用34号船，型号",
    .display_name = "34号船",
    .name = "ship0301",
    .category = kCategoryBoat,
};

extern constinit const model_t k_ship0302_model = {
    .code = "0302",
    .id = 302,
    .registry_index = 20,
    .selection_log = "使用ship0302船，型号",
    .display_name = "遥控船",
    .name = "ship0302",
    .category = kCategoryBoat,
};
