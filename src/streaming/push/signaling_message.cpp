/*
 * Turns one signaling text frame into a signal_event_t and builds the JSON texts sent back.
 * Messages with a type field are dispatched on it; messages without one, and unknown types, go to
 * generic_form, which looks for a description offer or a candidate, either as a nested object or
 * as flat fields. Each path that recognises nothing leaves the event as default-constructed.
 */
#include "streaming/push/signaling_message.h"

#include <cmath>
#include <cstring>

namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

const char* string_of(const cJSON* object, const char* name) { return json_get_string(object, name); }

// Takes ownership of root through JsonPtr, so the tree is freed once printed.
std::string print(cJSON* root) { return json_print(JsonPtr(root).get()); }

// The member id: an integer becomes its decimal text, a string is taken as is.
bool member_id_of(const cJSON* message, std::string& out) {
    if (cJSON_IsString(message)) return out = message->valuestring, true;
    // Numbers are truncated toward zero, so 42.9 gives "42"; the 1e15 bound keeps the value exact
    // and within long long, and NaN, infinities and larger magnitudes are refused.
    if (cJSON_IsNumber(message) && std::isfinite(message->valuedouble) && std::fabs(message->valuedouble) < 1e15)
        return out = std::to_string(static_cast<long long>(message->valuedouble)), true;
    return false;
}

void generic_form(const cJSON* root, signal_event_t& ev) {
    const cJSON* description = cJSON_GetObjectItemCaseSensitive(root, "description");
    if (cJSON_IsObject(description)) {
        const char* type = string_of(description, "type");
        const char* sdp = string_of(description, "sdp");
        // A description of any other type, such as an answer, falls through to the candidate
        // checks.
        if (type != nullptr && std::strcmp(type, "offer") == 0 && sdp != nullptr) {
            ev.kind = signal_kind::offer;
            ev.text = sdp;
            return;
        }
    }
    const cJSON* candidate = cJSON_GetObjectItemCaseSensitive(root, "candidate");
    if (cJSON_IsObject(candidate)) {
        // Without a candidate line there is nothing to apply.
        if (string_of(candidate, "candidate") == nullptr) return;
        ev.kind = signal_kind::candidate;
        // A deep copy, so the event owns its candidate after root is freed.
        ev.candidate.reset(cJSON_Duplicate(candidate, true));
    } else if (cJSON_IsString(candidate)) {
        // The flat form, a candidate string beside sdpMLineIndex, sdpMid and usernameFragment, is
        // rebuilt into the nested shape so both forms reach the peer alike.
        cJSON* object = cJSON_CreateObject();
        cJSON_AddStringToObject(object, "candidate", candidate->valuestring);
        const cJSON* index = cJSON_GetObjectItemCaseSensitive(root, "sdpMLineIndex");
        if (cJSON_IsNumber(index)) cJSON_AddNumberToObject(object, "sdpMLineIndex", index->valueint);
        if (const char* mid = string_of(root, "sdpMid")) cJSON_AddStringToObject(object, "sdpMid", mid);
        if (const char* frag = string_of(root, "usernameFragment"))
            cJSON_AddStringToObject(object, "usernameFragment", frag);
        ev.kind = signal_kind::candidate;
        ev.candidate.reset(object);
    }
}

}  // namespace

signal_event_t parse_signal_message(const std::string& payload) {
    signal_event_t ev;
    const std::string text = trim(payload);
    // Blank or "null" payloads yield the default event without parsing.
    if (text.empty() || text == "null") return ev;
    JsonPtr root = json_parse(text);
    if (!root) {
        ev.kind = signal_kind::invalid;
        const char* where = cJSON_GetErrorPtr();
        // Up to 32 characters from where parsing stopped, for the log.
        ev.text = where != nullptr ? std::string(where).substr(0, 32) : "?";
        return ev;
    }
    if (!cJSON_IsObject(root.get())) return ev;
    const char* type = string_of(root.get(), "type");
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(root.get(), "message");
    if (type == nullptr) {
        generic_form(root.get(), ev);
    } else if (std::strcmp(type, "id") == 0) {
        if (message != nullptr && member_id_of(message, ev.text)) ev.kind = signal_kind::id;
    } else if (std::strcmp(type, "num") == 0) {
        if (cJSON_IsNumber(message)) {
            ev.kind = signal_kind::num;
            // The cast truncates: 2.7 becomes 2.
            ev.number = static_cast<long>(message->valuedouble);
        }
    } else if (std::strcmp(type, "offer") == 0) {
        // This form carries sdp at the top level, not under description.
        if (const char* sdp = string_of(root.get(), "sdp")) {
            ev.kind = signal_kind::offer;
            ev.text = sdp;
        }
    } else if (std::strcmp(type, "leave") == 0) {
        ev.kind = signal_kind::leave;
    } else if (std::strcmp(type, "answer") != 0 && std::strcmp(type, "pong") != 0) {
        generic_form(root.get(), ev);
    }
    return ev;
}

std::string signal_ping_text() { return R"({"type":"ping","message":"keeplive"})"; }

std::string signal_answer_text(const std::string& member_id, const std::string& sdp) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "memberId", member_id.c_str());
    cJSON* description = cJSON_AddObjectToObject(root, "description");
    cJSON_AddStringToObject(description, "type", "answer");
    cJSON_AddStringToObject(description, "sdp", sdp.c_str());
    return print(root);
}

std::string signal_candidate_text(const std::string& member_id, const std::string& candidate, int mline,
                                  const std::string& mid) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "memberId", member_id.c_str());
    cJSON* c = cJSON_AddObjectToObject(root, "candidate");
    cJSON_AddStringToObject(c, "candidate", candidate.c_str());
    cJSON_AddNumberToObject(c, "sdpMLineIndex", mline);
    cJSON_AddStringToObject(c, "sdpMid", mid.c_str());
    return print(root);
}
