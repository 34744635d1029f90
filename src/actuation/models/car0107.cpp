// Model 107, the Volkswagen Polo R, whose drive motor runs through a hobby
// ESC. The model is not built yet: its code is recognised and logged, and
// selection reports it as not found.
#include "actuation/model.h"

extern constinit const model_t k_car0107_model = {
    .code = "0107",
    .id = 107,
    .registry_index = 7,
    .selection_log = "使用大众POLO R，型号",
    .display_name = "大众POLO R",
    .name = "car0107",
    .category = kCategoryCar,
};
