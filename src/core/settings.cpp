// Settings parsing on top of inih. Each key is a row of one table: name, how
// the value is parsed and stored, and whether it is a secret (never echoed in
// error messages or logs).
#include "core/settings.h"

#include <ini.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

enum class KeyKind { text, boolean, port };

struct KeyRow {
    const char* name;                 // key as written in the file
    KeyKind kind;                     // how the value is checked
    std::string Settings::*text;      // storage for text values
    bool secret;                      // value never shown
};

// clang-format off
const KeyRow s_keys[] = {
    // name            kind            storage                    secret
    {"root_dir",       KeyKind::text,  &Settings::root_dir,       false},
    {"board_io",       KeyKind::text,  &Settings::board_io,       false},
    {"board_trace",    KeyKind::text,  &Settings::board_trace,    false},
    {"board_inputs",   KeyKind::text,  &Settings::board_inputs,   false},
};
// clang-format on

const KeyRow* settings_find_key(const char* name) {
    for (const KeyRow& row : s_keys) {
        if (std::strcmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

// Checks a value of a constrained key; returns an empty string when it is fine.
std::string settings_check_value(const KeyRow& row, const std::string& value) {
    if (std::strcmp(row.name, "board_io") == 0 && value != "auto" && value != "wiringpi" && value != "sim")
        return "must be auto, wiringpi or sim";
    if (std::strcmp(row.name, "root_dir") == 0 && (value.empty() || value[0] != '/'))
        return "must be an absolute path";
    return {};
}

// inih reports the line of the first failing entry as the result of
// ini_parse_file; the handler keeps the text of the first failure.
struct ParseState {
    Settings* out;
    std::string error;
};

int settings_fail(ParseState* st, const std::string& text) {
    if (st->error.empty()) st->error = text;
    return 0;
}

int settings_on_entry(void* user, const char* section, const char* name, const char* value) {
    auto* st = static_cast<ParseState*>(user);
    if (section != nullptr && section[0] != '\0')
        return settings_fail(st, std::string("sections are not used (found [") + section + "])");
    const KeyRow* row = settings_find_key(name);
    if (row == nullptr) return settings_fail(st, std::string("unknown key '") + name + "'");
    std::string v = value != nullptr ? value : "";
    std::string problem = settings_check_value(*row, v);
    if (!problem.empty())
        return settings_fail(st, std::string("key '") + name + "' " + problem + (row->secret ? "" : " (got '" + v + "')"));
    st->out->*(row->text) = v;
    return 1;
}

std::mutex s_settings_mutex;
Settings s_settings;

}  // namespace

int settings_load_file(const std::string& path, Settings& out, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        error = "cannot read configuration file " + path + ": " + std::strerror(errno);
        return -1;
    }
    ParseState st{&out, {}};
    int rc = ini_parse_file(f, settings_on_entry, &st);
    std::fclose(f);
    if (rc != 0) {
        error = path + ": line " + std::to_string(rc) + ": " + (st.error.empty() ? "malformed line" : st.error);
        return -1;
    }
    return 0;
}

int settings_init(int argc, char** argv, std::string& error) {
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0) {
            if (i + 1 >= argc) {
                error = "--config needs a file name";
                return -1;
            }
            path = argv[++i];
        } else {
            error = std::string("unknown argument '") + argv[i] + "' (usage: vehicle-agent [--config FILE])";
            return -1;
        }
    }
    if (path.empty()) {
        const char* env = std::getenv("VEHICLE_AGENT_CONFIG");
        if (env != nullptr) path = env;
    }
    Settings s;
    if (!path.empty() && settings_load_file(path, s, error) != 0) return -1;
    settings_replace(s);
    return 0;
}

const Settings& settings() {
    // Written once at start-up (or by a test before it starts threads), read everywhere.
    return s_settings;
}

void settings_replace(const Settings& s) {
    std::lock_guard<std::mutex> lock(s_settings_mutex);
    s_settings = s;
}

std::string board_path(std::string_view absolute) {
    if (absolute.empty() || absolute[0] != '/') return std::string(absolute);
    const std::string& root = s_settings.root_dir;
    if (root.empty() || root == "/") return std::string(absolute);
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r + std::string(absolute);
}
