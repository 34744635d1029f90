// The list of every model row, in the order the registry is filled. A new
// model adds its file next to this one, declares its row below and adds one
// line to the list; nothing outside actuation/models/ changes.
#include "actuation/model.h"

extern const model_t k_car0101_model;
extern const model_t k_car0102_model;
extern const model_t k_car0103_model;
extern const model_t k_car0104_model;
extern const model_t k_car0105_model;
extern const model_t k_car0106_model;
extern const model_t k_car0107_model;
extern const model_t k_reserved0201_model;
extern const model_t k_tank0202_model;
extern const model_t k_tank0203_model;
extern const model_t k_tank0204_model;
extern const model_t k_tank0206_model;
extern const model_t k_tank0207_model;
extern const model_t k_ship0301_model;
extern const model_t k_ship0302_model;
extern const model_t k_ptz0401_model;
extern const model_t k_ptz0404_model;
extern const model_t k_ptz0405_model;
extern const model_t k_ptz0406_model;
extern const model_t k_gps0403_model;
extern const model_t k_dog0501_model;
extern const model_t k_arm0502_model;

namespace {

// Addresses only: the list is constant-initialised, whatever order the
// static library's objects are linked in.
constinit const model_t* const k_models[] = {
    &k_car0101_model,
    &k_car0102_model,
    &k_car0103_model,
    &k_car0104_model,
    &k_car0105_model,
    &k_car0106_model,
    &k_car0107_model,
    &k_reserved0201_model,
    &k_tank0202_model,
    &k_tank0203_model,
    &k_tank0204_model,
    &k_tank0206_model,
    &k_tank0207_model,
    &k_ship0301_model,
    &k_ship0302_model,
    &k_ptz0401_model,
    &k_ptz0404_model,
    &k_ptz0405_model,
    &k_ptz0406_model,
    &k_gps0403_model,
    &k_dog0501_model,
    &k_arm0502_model,
};

}  // namespace

std::span<const model_t* const> model_list() { return k_models; }
