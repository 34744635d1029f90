// Model registry: maps the four-digit model code inside the device number to
// a model and asks the actuation framework to set it up.
#pragma once

struct model_t;

// The registry index of a model code (the rows' "registry_index"), -1 when
// the code is not registered. Codes compare whole: "010" and "01011" are not "0101".
int registry_index_of(const char* code);

// Selects the model for a registry index (-1 = not found); always 0.
int device_judg(int index, const char* code);

// Selection from a device number (characters 3..6 are the code); logs
// "开始初始化了" / "判断成功了" around it. True when the code selected a model.
bool device_model_select(const char* device_number);

// The row of the number's model code, selected or not (null when the code
// has no row): what the reports of the vehicle go by.
const model_t* device_model_row(const char* device_number);

// True when the last selection did not recognise the code.
bool device_name_exists_failed();

// Short product name shown to the App, from the model row of the code
// ("香橙派" when the code has no row or the row no name).
const char* device_display_name(const char* code);
