// Settings parsing on top of inih. Each key is a row of one table: name, how
// the value is parsed and stored, and whether it is a secret (never echoed in
// error messages or logs).
#include "core/settings.h"

#include <ini.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/handles.h"

namespace {

// Decides which member pointer of a KeyRow is used and which parser checks the value; every kind
// except text is stored as the parsed number or flag, never as the raw string.
enum class KeyKind { text, boolean, port, seconds, count };

// One row per accepted key; each row in s_keys sets only the member pointer its kind uses, with
// number serving port, seconds and count alike. Every secret row is text, which settings_on_entry
// relies on when it reads the built-in value through text.
struct KeyRow {
    const char* name;               // key as written in the file
    KeyKind kind;                   // how the value is checked and stored
    std::string Settings::*text;    // storage of text keys
    int Settings::*number;          // storage of port and seconds keys
    bool Settings::*flag;           // storage of boolean keys
    bool secret;                    // value never shown
};

// clang-format off
const KeyRow s_keys[] = {
    // name                 kind               text                           number               flag                           secret
    {"root_dir",            KeyKind::text,     &Settings::root_dir,           nullptr,             nullptr,                       false},
    {"journal_level",       KeyKind::text,     &Settings::journal_level,      nullptr,             nullptr,                       false},
    {"board_io",            KeyKind::text,     &Settings::board_io,           nullptr,             nullptr,                       false},
    {"board_trace",         KeyKind::text,     &Settings::board_trace,        nullptr,             nullptr,                       false},
    {"board_inputs",        KeyKind::text,     &Settings::board_inputs,       nullptr,             nullptr,                       false},
    {"i2c_bus",             KeyKind::text,     &Settings::i2c_bus,            nullptr,             nullptr,                       false},
    {"board_adc",           KeyKind::text,     &Settings::board_adc,          nullptr,             nullptr,                       false},
    {"api_base_url",        KeyKind::text,     &Settings::api_base_url,       nullptr,             nullptr,                       false},
    {"ca_file",             KeyKind::text,     &Settings::ca_file,            nullptr,             nullptr,                       false},
    {"default_broker",      KeyKind::text,     &Settings::default_broker,     nullptr,             nullptr,                       false},
    {"default_video_url",   KeyKind::text,     &Settings::default_video_url,  nullptr,             nullptr,                       false},
    {"mqtt_port",           KeyKind::port,     nullptr,                       &Settings::mqtt_port, nullptr,                      false},
    {"mqtt_username",       KeyKind::text,     &Settings::mqtt_username,      nullptr,             nullptr,                       false},
    {"mqtt_password",       KeyKind::text,     &Settings::mqtt_password,      nullptr,             nullptr,                       true},
    {"mqtt_tls",            KeyKind::boolean,  nullptr,                       nullptr,             &Settings::mqtt_tls,           false},
    {"mqtt_tls_port",       KeyKind::port,     nullptr,                       &Settings::mqtt_tls_port, nullptr,                  false},
    {"mqtt_ca_file",        KeyKind::text,     &Settings::mqtt_ca_file,       nullptr,             nullptr,                       false},
    {"mqtt_client_cert",    KeyKind::text,     &Settings::mqtt_client_cert,   nullptr,             nullptr,                       false},
    {"mqtt_client_key",     KeyKind::text,     &Settings::mqtt_client_key,    nullptr,             nullptr,                       false},
    {"verify_body_key",     KeyKind::text,     &Settings::verify_body_key,    nullptr,             nullptr,                       true},
    {"skip_startup_waits",  KeyKind::boolean,  nullptr,                       nullptr,             &Settings::skip_startup_waits, false},
    {"audio_device",        KeyKind::text,     &Settings::audio_device,       nullptr,             nullptr,                       false},
    {"audio_dir",           KeyKind::text,     &Settings::audio_dir,          nullptr,             nullptr,                       false},
    {"audio_profile_set",   KeyKind::text,     &Settings::audio_profile_set,  nullptr,             nullptr,                       false},
    {"playback_limit_s",    KeyKind::seconds,  nullptr,                       &Settings::playback_limit_s, nullptr,               false},
    {"audio_pack_base_url", KeyKind::text,     &Settings::audio_pack_base_url, nullptr,            nullptr,                       false},
    {"reachability_targets", KeyKind::text,    &Settings::reachability_targets, nullptr,           nullptr,                       false},
    {"connectivity_url",    KeyKind::text,     &Settings::connectivity_url,   nullptr,             nullptr,                       false},
    {"tts_url",             KeyKind::text,     &Settings::tts_url,            nullptr,             nullptr,                       false},
    {"tts_appid",           KeyKind::text,     &Settings::tts_appid,          nullptr,             nullptr,                       true},
    {"tts_token",           KeyKind::text,     &Settings::tts_token,          nullptr,             nullptr,                       true},
    {"display",             KeyKind::text,     &Settings::display,            nullptr,             nullptr,                       false},
    {"xauthority",          KeyKind::text,     &Settings::xauthority,         nullptr,             nullptr,                       false},
    {"desktop_user",        KeyKind::text,     &Settings::desktop_user,       nullptr,             nullptr,                       false},
    {"browser_log",         KeyKind::text,     &Settings::browser_log,        nullptr,             nullptr,                       false},
    {"stream_url_hosts",    KeyKind::text,     &Settings::stream_url_hosts,   nullptr,             nullptr,                       false},
    {"dpkg_status",         KeyKind::text,     &Settings::dpkg_status,        nullptr,             nullptr,                       false},
    {"companion_dir",       KeyKind::text,     &Settings::companion_dir,      nullptr,             nullptr,                       false},
    {"archive_password",    KeyKind::text,     &Settings::archive_password,   nullptr,             nullptr,                       true},
    {"vpn_node_name",       KeyKind::text,     &Settings::vpn_node_name,      nullptr,             nullptr,                       false},
    {"vpn_control_enabled", KeyKind::boolean,  nullptr,                       nullptr,             &Settings::vpn_control_enabled, false},
    {"wifi_factory_ssid",   KeyKind::text,     &Settings::wifi_factory_ssid,  nullptr,             nullptr,                       false},
    {"wifi_factory_password", KeyKind::text,   &Settings::wifi_factory_password, nullptr,          nullptr,                       true},
    {"wifi_interface",      KeyKind::text,     &Settings::wifi_interface,     nullptr,             nullptr,                       false},
    {"wifi_keyfile_dir",    KeyKind::text,     &Settings::wifi_keyfile_dir,   nullptr,             nullptr,                       false},
    {"wifi_saved_limit",    KeyKind::count,    nullptr,                       &Settings::wifi_saved_limit, nullptr,               false},
    {"lan_agent_udp_port",  KeyKind::port,     nullptr,                       &Settings::lan_agent_udp_port, nullptr,             false},
    {"log_transfer_tcp_port", KeyKind::port,   nullptr,                       &Settings::log_transfer_tcp_port, nullptr,          false},
    {"diag_log_password",   KeyKind::text,     &Settings::diag_log_password,  nullptr,             nullptr,                       true},
    {"camera_device",       KeyKind::text,     &Settings::camera_device,      nullptr,             nullptr,                       false},
    {"qr_picture_dir",      KeyKind::text,     &Settings::qr_picture_dir,     nullptr,             nullptr,                       false},
    {"lan_allowed_subnets", KeyKind::text,     &Settings::lan_allowed_subnets, nullptr,            nullptr,                       false},
    {"ipc_allowed_uids",    KeyKind::text,     &Settings::ipc_allowed_uids,   nullptr,             nullptr,                       false},
    {"serial_port",         KeyKind::text,     &Settings::serial_port,        nullptr,             nullptr,                       false},
    {"routines_enabled",    KeyKind::boolean,  nullptr,                       nullptr,             &Settings::routines_enabled, false},
    {"native_push",         KeyKind::boolean,  nullptr,                       nullptr,             &Settings::native_push,        false},
    {"signaling_host",      KeyKind::text,     &Settings::signaling_host,     nullptr,             nullptr,                       false},
    {"web_client_origin",   KeyKind::text,     &Settings::web_client_origin,  nullptr,             nullptr,                       false},
    {"stun_server",         KeyKind::text,     &Settings::stun_server,        nullptr,             nullptr,                       false},
    {"turn_servers",        KeyKind::text,     &Settings::turn_servers,       nullptr,             nullptr,                       false},
    {"turn_username",       KeyKind::text,     &Settings::turn_username,      nullptr,             nullptr,                       false},
    {"turn_password",       KeyKind::text,     &Settings::turn_password,      nullptr,             nullptr,                       true},
    {"camera",              KeyKind::text,     &Settings::camera,             nullptr,             nullptr,                       false},
    {"video_dev_dir",       KeyKind::text,     &Settings::video_dev_dir,      nullptr,             nullptr,                       false},
    {"video_sys_dir",       KeyKind::text,     &Settings::video_sys_dir,      nullptr,             nullptr,                       false},
    {"alsa_cards",          KeyKind::text,     &Settings::alsa_cards,         nullptr,             nullptr,                       false},
    {"alsa_pcm",            KeyKind::text,     &Settings::alsa_pcm,           nullptr,             nullptr,                       false},
    {"microphone",          KeyKind::text,     &Settings::microphone,         nullptr,             nullptr,                       false},
    {"phone_audio_dir",     KeyKind::text,     &Settings::phone_audio_dir,    nullptr,             nullptr,                       false},
    {"ice_loopback",        KeyKind::boolean,  nullptr,                       nullptr,             &Settings::ice_loopback,       false},
    {"test_rtp_gap",        KeyKind::boolean,  nullptr,                       nullptr,             &Settings::test_rtp_gap,       false},
    {"fault_stall_watchdog_file", KeyKind::text, &Settings::fault_stall_watchdog_file, nullptr,        nullptr,                       false},
    {"fault_i2c_file",      KeyKind::text,     &Settings::fault_i2c_file,     nullptr,             nullptr,                       false},
};
// clang-format on

// A decimal number of at most `digits` digits within [minimum, maximum].
bool settings_parse_number(const std::string& v, size_t digits, long minimum, long maximum, int& out) {
    // Signs, spaces and an empty string are rejected before strtol runs, and the digit cap keeps
    // the value far below long's range, so no overflow check is needed; leading zeros pass, so
    // "08080" reads as 8080, while "65536" fails the range test.
    if (v.empty() || v.size() > digits || v.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(v.c_str(), nullptr, 10);
    if (n < minimum || n > maximum) return false;
    // The cast loses nothing because every caller's maximum fits an int; out is untouched on any
    // failure.
    out = static_cast<int>(n);
    return true;
}

// Five digits cover 65535; port 0 is refused by the minimum of 1.
bool settings_parse_port(const std::string& v, int& out) { return settings_parse_number(v, 5, 1, 65535, out); }

// Small counts (the saved-network limit): 1 to 30, below the 32 entries a
// listing holds, so the limit can always be reached.
bool settings_parse_count(const std::string& v, int& out) { return settings_parse_number(v, 2, 1, 30, out); }

// Durations in whole seconds, 1 s to one hour.
bool settings_parse_seconds(const std::string& v, int& out) { return settings_parse_number(v, 4, 1, 3600, out); }

bool settings_parse_bool(const std::string& v, bool& out) {
    // Matching is exact and case-sensitive, so "Yes" or "TRUE" are rejected; the comma expression
    // stores into out and then returns true.
    if (v == "true" || v == "yes" || v == "1" || v == "on") return out = true, true;
    if (v == "false" || v == "no" || v == "0" || v == "off") return out = false, true;
    return false;
}

bool settings_journal_level_valid(const std::string& v) {
    // Exact, case-sensitive names; anything else, an empty value included, fails.
    static const char* const kLevels[] = {"debug", "info", "notice", "warn", "error", "fatal", "off"};
    return std::any_of(std::begin(kLevels), std::end(kLevels), [&v](const char* l) { return v == l; });
}

// Linear, case-sensitive scan of the table; null for a name no row carries, which the handler
// reports as an unknown key.
const KeyRow* settings_find_key(const char* name) {
    for (const KeyRow& row : s_keys) {
        if (std::strcmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

// Keys whose requests carry secrets or decide what the vehicle does: never plain HTTP.
bool settings_needs_https(const char* name) {
    return std::strcmp(name, "api_base_url") == 0 || std::strcmp(name, "tts_url") == 0 ||
           std::strcmp(name, "connectivity_url") == 0;
}

// Checks a value of a constrained key; returns an empty string when it is fine.
std::string settings_check_value(const KeyRow& row, const std::string& value) {
    // Checks run in this order and the first failing one is returned, so a value gets one message;
    // the name-based rules apply on top of the kind-based ones at the end.
    if (std::strcmp(row.name, "board_io") == 0 && value != "auto" && value != "wiringpi" && value != "sim")
        return "must be auto, wiringpi or sim";
    if (std::strcmp(row.name, "journal_level") == 0 && !settings_journal_level_valid(value))
        return "must be debug, info, notice, warn, error, fatal or off";
    if (std::strcmp(row.name, "root_dir") == 0 && (value.empty() || value[0] != '/'))
        return "must be an absolute path";
    if (settings_needs_https(row.name) && value.rfind("https://", 0) != 0) return "must be an https:// URL";
    // Unlike the three keys above, an empty value passes here.
    if (std::strcmp(row.name, "audio_pack_base_url") == 0 && !value.empty() && value.rfind("https://", 0) != 0)
        return "must be an https:// URL or empty";
    // The parsed ids are dropped: only the syntax is checked here, and an empty list is accepted.
    std::vector<unsigned> uids;
    if (std::strcmp(row.name, "ipc_allowed_uids") == 0 && !settings_parse_uid_list(value, uids))
        return "must be user ids separated by commas";
    // port is scratch space shared by the three number parsers; the stored value is parsed again
    // in settings_on_entry once the check has passed.
    int port = 0;
    bool flag = false;
    if (row.kind == KeyKind::port && !settings_parse_port(value, port)) return "must be a port number 1..65535";
    if (row.kind == KeyKind::seconds && !settings_parse_seconds(value, port)) return "must be whole seconds 1..3600";
    if (row.kind == KeyKind::count && !settings_parse_count(value, port)) return "must be a count 1..30";
    if (row.kind == KeyKind::boolean && !settings_parse_bool(value, flag)) return "must be true or false";
    return {};
}

// Every problem of a file is kept with its line, so one run of --check-config
// shows them all. The stock inih does not pass line numbers to the handler,
// so the reader counts the lines it hands over.
struct ParseState {
    // Where accepted values go; a key with a problem never reaches it.
    Settings* out;
    // Read by settings_read_line; inih itself never sees the FILE.
    FILE* file;
    int line = 0;                       // line the parser is working on
    bool line_done = true;              // the last chunk read ended its line
    std::vector<std::string> problems;  // "line N: ..." in file order
};

int settings_fail(ParseState* st, const std::string& text) {
    st->problems.push_back("line " + std::to_string(st->line) + ": " + text);
    return 1;  // keep parsing: the caller wants every problem
}

// A line inih will reject without calling the handler: not blank, not a
// comment, not a section header, and no '=' or ':' to split it.
bool settings_line_malformed(const char* text) {
    // Leading spaces, tabs and line ends are skipped, so an all-whitespace line counts as blank.
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p == '\0' || *p == ';' || *p == '#' || *p == '[') return false;
    // The separator may be anywhere after the key; a line such as "port 8080", with neither '='
    // nor ':', is flagged.
    return std::strpbrk(p, "=:") == nullptr;
}

char* settings_read_line(char* buffer, int size, void* user) {
    auto* st = static_cast<ParseState*>(user);
    // fgets returns at most size-1 characters, so a line longer than inih's buffer arrives as
    // several chunks.
    char* got = std::fgets(buffer, size, st->file);
    if (got == nullptr) return nullptr;
    // Only a chunk that starts a line counts it and is checked, so a long line is counted once and
    // its continuation chunks pass through untouched.
    if (st->line_done) {
        ++st->line;
        if (settings_line_malformed(got)) settings_fail(st, "malformed line (expected key = value)");
    }
    // A final line without a newline leaves line_done false, which is harmless because no read
    // follows.
    st->line_done = std::strchr(got, '\n') != nullptr;
    return got;
}

int settings_on_entry(void* user, const char* section, const char* name, const char* value) {
    auto* st = static_cast<ParseState*>(user);
    // Keys under a header are reported one by one, each at its own line and naming the section.
    if (section != nullptr && section[0] != '\0')
        return settings_fail(st, std::string("sections are not used (found [") + section + "])");
    const KeyRow* row = settings_find_key(name);
    if (row == nullptr) return settings_fail(st, std::string("unknown key '") + name + "'");
    // A null value is taken as an empty string.
    std::string v = value != nullptr ? value : "";
    // An empty secret means the built-in one: the packaged file lists each
    // secret with an empty value, so uncommenting it changes nothing.
    if (row->secret && v.empty()) v = Settings{}.*(row->text);
    // The check sees the value after a secret's built-in substitution, so an empty secret is
    // checked as the built-in value.
    std::string problem = settings_check_value(*row, v);
    // A secret's value is left out of the message; others echo it, e.g. "key 'mqtt_port' must be a
    // port number 1..65535 (got '70000')".
    if (!problem.empty())
        return settings_fail(st, std::string("key '") + name + "' " + problem + (row->secret ? "" : " (got '" + v + "')"));
    // The value already passed settings_check_value, so these parsers cannot fail and their
    // results are ignored; each writes straight into the member the row names.
    switch (row->kind) {
        case KeyKind::text: st->out->*(row->text) = v; break;
        case KeyKind::port: settings_parse_port(v, st->out->*(row->number)); break;
        case KeyKind::seconds: settings_parse_seconds(v, st->out->*(row->number)); break;
        case KeyKind::count: settings_parse_count(v, st->out->*(row->number)); break;
        case KeyKind::boolean: settings_parse_bool(v, st->out->*(row->flag)); break;
    }
    // Returning 1 tells inih the entry was handled, so inih's own return code reflects only lines
    // it rejected itself.
    return 1;
}

std::string settings_shown_value(const KeyRow& row, const Settings& s) {
    // Secrets are masked whatever their value, built-in included.
    if (row.secret) return "***";
    switch (row.kind) {
        case KeyKind::text: return s.*(row.text);
        case KeyKind::port:
        case KeyKind::seconds:
        case KeyKind::count: return std::to_string(s.*(row.number));
        case KeyKind::boolean: return s.*(row.flag) ? "true" : "false";
    }
    // Reached only if a row has a kind the switch does not list.
    return {};
}

// Published records are never changed or freed: a thread may hold a
// reference from settings() while another installs a new record, so a
// replaced record is retired (kept alive) instead of overwritten. Records
// are replaced once per run on the vehicle and once per case in tests.
std::mutex s_settings_mutex;  // guards s_retired
// Owns every record installed by settings_replace until the process ends; nothing is ever erased,
// so a pointer from settings() stays valid.
std::vector<std::unique_ptr<const Settings>> s_retired;
// The starting record, so settings() returns built-in values before any settings_replace; it is
// not owned by s_retired.
const Settings s_defaults;
// Read without the lock by settings(); the acquire load pairs with the release store in
// settings_replace, so a reader sees the record fully built.
std::atomic<const Settings*> s_current{&s_defaults};

}  // namespace

bool settings_parse_uid_list(const std::string& v, std::vector<unsigned>& out) {
    std::vector<unsigned> uids;
    // A value that is empty or all spaces gives an empty list and succeeds.
    if (v.find_first_not_of(' ') != std::string::npos) {
        size_t begin = 0;
        for (;;) {
            // The last field has no comma, so npos is clamped to the size; "1000, 1001" yields
            // "1000" and " 1001", trimmed to 1000 and 1001.
            const size_t comma = std::min(v.find(',', begin), v.size());
            std::string id = v.substr(begin, comma - begin);
            // Only spaces are trimmed; a tab leaves a non-digit and the field fails.
            id.erase(0, id.find_first_not_of(' '));
            id.erase(id.find_last_not_of(' ') + 1);
            // Ten digits hold every id; 4294967295 is (uid_t)-1, "no user".
            if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) return false;
            // Ten digits can exceed 32 bits, so strtoull reads into a 64-bit value before the
            // bound test.
            const unsigned long long n = std::strtoull(id.c_str(), nullptr, 10);
            if (n >= 4294967295ULL) return false;
            uids.push_back(static_cast<unsigned>(n));
            // A trailing comma or two commas in a row give an empty field that fails above, so
            // "1000," is rejected.
            if (comma == v.size()) break;
            begin = comma + 1;
        }
    }
    // out changes only on success; a failing list leaves the caller's vector as it was.
    out = std::move(uids);
    return true;
}

bool settings_check_file(const std::string& path, Settings& out, std::vector<std::string>& problems) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) {
        // An unreadable file is one problem and nothing is parsed, so settings_load_file still has
        // a first problem to report.
        problems.push_back("cannot read configuration file " + path + ": " + std::strerror(errno));
        return false;
    }
    ParseState st{&out, f.get(), 0, true, {}};
    // inih returns 0 when it accepted every line, or the positive number of the first line it
    // rejected; the reader and handler have already recorded their own problems in st.
    const int rc = ini_parse_stream(settings_read_line, &st, settings_on_entry, &st);
    // inih's first rejected line, when the reader and handler did not name it
    // (an unclosed section header, for one).
    const std::string first_rejected = "line " + std::to_string(rc) + ": ";
    bool named = false;
    for (const std::string& p : st.problems) named = named || p.rfind(first_rejected, 0) == 0;
    // Without the addition the list is already in file order, since reader and handler record as
    // lines are read; only the appended entry can be out of place.
    if (rc > 0 && !named) {
        st.problems.push_back(first_rejected + "malformed line");
        // Every entry reads "line N: ..."; keep them in file order.
        std::stable_sort(st.problems.begin(), st.problems.end(), [](const std::string& a, const std::string& b) {
            return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
        });
    }
    for (const std::string& p : st.problems) problems.push_back(path + ": " + p);
    // out may hold some accepted values even when false is returned; settings_init discards it in
    // that case.
    return st.problems.empty();
}

int settings_load_file(const std::string& path, Settings& out, std::string& error) {
    std::vector<std::string> problems;
    if (settings_check_file(path, out, problems)) return 0;
    // Only the first problem in file order is returned; the list cannot be empty here because each
    // failing path records at least one.
    error = problems.front();
    return -1;
}

std::string settings_describe(const Settings& s) {
    std::string text;
    // Rows appear in table order, one "name = value" line each, with secrets shown as ***.
    for (const KeyRow& row : s_keys) text += std::string(row.name) + " = " + settings_shown_value(row, s) + "\n";
    return text;
}

std::vector<std::string> settings_builtin_secrets(const Settings& s) {
    // A default-constructed record is the built-in reference, as in settings_on_entry.
    const Settings built_in;
    std::vector<std::string> names;
    for (const KeyRow& row : s_keys) {
        // A secret left empty in the file was replaced by its built-in value, so it is listed here
        // too.
        if (row.secret && row.kind == KeyKind::text && s.*(row.text) == built_in.*(row.text)) names.push_back(row.name);
    }
    return names;
}

std::string settings_config_path(const std::string& config_arg) {
    // An explicit argument wins over VEHICLE_AGENT_CONFIG; with neither, or with the variable set
    // to an empty string, the result is empty.
    if (!config_arg.empty()) return config_arg;
    const char* env = std::getenv("VEHICLE_AGENT_CONFIG");
    return env != nullptr ? env : "";
}

int settings_init(const std::string& config_arg, std::string& error) {
    const std::string path = settings_config_path(config_arg);
    Settings s;
    // An empty path reads no file and installs pure defaults; on failure error holds the first
    // problem and the current record stays as it was, since s is discarded.
    if (!path.empty() && settings_load_file(path, s, error) != 0) return -1;
    settings_replace(s);
    return 0;
}

const Settings& settings() { return *s_current.load(std::memory_order_acquire); }

void settings_replace(const Settings& s) {
    // The copy is made before the lock, so only the publish and the push happen under it.
    auto record = std::make_unique<const Settings>(s);
    std::lock_guard<std::mutex> lock(s_settings_mutex);
    // Storing inside the lock keeps the publish order of concurrent replacers the same as their
    // order in s_retired.
    s_current.store(record.get(), std::memory_order_release);
    s_retired.push_back(std::move(record));
}

std::string board_path(std::string_view absolute) {
    // Relative paths, and the empty string, are returned unchanged.
    if (absolute.empty() || absolute[0] != '/') return std::string(absolute);
    const std::string& root = settings().root_dir;
    // An empty or "/" root means paths are used as they are.
    if (root.empty() || root == "/") return std::string(absolute);
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r + std::string(absolute);
}
