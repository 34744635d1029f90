/*
 * Extracts the volume in two parses: first the outer body, then the businessJson text that
 * find_business_json locates, whose volume member must be a finite, non-negative number. Every
 * failure returns found false, and only a parse failure fills problem.
 */
#include "streaming/volume_answer.h"

#include <cmath>
#include <cstring>

#include "core/json.h"

namespace {

constexpr const char* kMember = "businessJson";

const char* business_json_in(const cJSON* object) {
    return cJSON_IsObject(object) ? json_get_string(object, kMember) : nullptr;
}

const char* find_business_json(const cJSON* root) {
    if (const char* text = business_json_in(root)) return text;
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
    // A data member that is not an object is skipped, so root.result is still tried.
    if (cJSON_IsObject(data)) {
        const cJSON* places[] = {data, cJSON_GetObjectItemCaseSensitive(data, "data"),
                                 cJSON_GetObjectItemCaseSensitive(data, "result")};
        for (const cJSON* place : places)
            if (const char* text = business_json_in(place)) return text;
    }
    return business_json_in(cJSON_GetObjectItemCaseSensitive(root, "result"));
}

// Parses `text`; on failure `problem` names the offset where the parser
// stopped (its own end pointer: cJSON's global error pointer is shared with
// every other thread parsing at the same time).
JsonPtr parse(const char* text, size_t size, const char* what, std::string& problem) {
    const char* end = nullptr;
    // With require_null_terminated false, text after the first complete value is accepted, and
    // size bounds the read.
    JsonPtr doc(cJSON_ParseWithLengthOpts(text, size, &end, false));
    if (!doc) {
        problem = std::string("parse ") + what + " failed: ";
        // The offset is given only when end points into the text. For example, an end three bytes
        // past text gives "error at offset 3".
        problem += end != nullptr && end >= text && end <= text + size
                       ? "error at offset " + std::to_string(static_cast<size_t>(end - text))
                       : std::string("unknown");
    }
    return doc;
}

}  // namespace

volume_answer_t volume_from_answer(const std::string& body) {
    volume_answer_t out;
    JsonPtr root = parse(body.data(), body.size(), "outer JSON", out.problem);
    if (!root) return out;
    const char* business = find_business_json(root.get());
    // An empty businessJson yields found false with problem left empty.
    if (business == nullptr || business[0] == '\0') return out;
    JsonPtr inner = parse(business, std::strlen(business), "businessJson", out.problem);
    if (!inner) return out;
    const cJSON* volume = cJSON_GetObjectItemCaseSensitive(inner.get(), "volume");
    // A volume that is a string, NaN, infinite or negative is rejected the same way, with no
    // problem text.
    if (!cJSON_IsNumber(volume) || !std::isfinite(volume->valuedouble) || volume->valuedouble < 0) return out;
    out.found = true;
    out.volume = volume->valuedouble;
    return out;
}
