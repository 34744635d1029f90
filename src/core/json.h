// cJSON documents owned by unique_ptr, and small typed accessors.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct JsonTextDeleter {
    void operator()(char* p) const { cJSON_free(p); }
};

inline JsonPtr json_parse(const char* text) { return JsonPtr(text != nullptr ? cJSON_Parse(text) : nullptr); }
inline JsonPtr json_parse(const std::string& text) { return JsonPtr(cJSON_ParseWithLength(text.data(), text.size())); }

// Unformatted text of a document ("" when it cannot be printed).
inline std::string json_print(const cJSON* j) {
    std::unique_ptr<char, JsonTextDeleter> p(cJSON_PrintUnformatted(j));
    return p ? std::string(p.get()) : std::string();
}

// Member as an int when it is a number (true), else false and `out` unchanged.
inline bool json_get_int(const cJSON* obj, const char* name, int& out) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(m)) return false;
    out = m->valueint;
    return true;
}

// Member as a string when it is one, else nullptr.
inline const char* json_get_string(const cJSON* obj, const char* name) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(m) ? m->valuestring : nullptr;
}
