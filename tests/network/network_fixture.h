// A board root for the network code: the logger open in it, the fake
// programs first on PATH and the stateful fake nmcli keeping its networks in
// a JSON file and its keyfiles in the board's keyfile folder. Profiles can
// be planted directly (with chosen keyfile times) or made through the fake.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/settings.h"
#include "support/test_support.h"

// Gives network tests a board root with the logger open, and a stateful fake nmcli pointed at a
// JSON state file in the scratch folder and at the board's keyfile folder through two environment
// variables. Tests fill profiles, visible, active, internet and fail_up, then call save_state,
// which writes the fake's state and a keyfile for each profile. Readers such as saved_names,
// psk_of and active_now parse the state file again, so they see whatever the fake changed. calls
// filters the recorded fake program runs by program name.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override { open_board(Settings{}); }

    // The environment values live in optionals held by the fixture, so they last for the test and
    // are undone when it ends. The first save_state writes an empty state, since the vectors are
    // still empty.
    void open_board(Settings s) {
        ASSERT_EQ(board_.open(s), 0);
        state_env_.emplace("FAKE_NMCLI_STATE", state_path().c_str());
        keydir_env_.emplace("FAKE_NMCLI_KEYFILE_DIR", keydir().c_str());
        testsupport::make_dirs(keydir());
        save_state();
    }

    std::string root(const std::string& rel) const { return board_.root() / rel; }
    std::string scratch(const std::string& rel) const { return board_.scratch() / rel; }
    std::string keydir() const { return root("etc/NetworkManager/system-connections"); }
    std::string state_path() const { return scratch("nmcli.json"); }

    struct profile_t {
        std::string name;
        std::string psk;
        long mtime_s;  // keyfile time; 0 = now
        std::string uuid;
        std::string file;  // keyfile name; "" = name + ".nmconnection"
        std::string type = {};  // nmcli's type; "" = WiFi, else e.g. "802-3-ethernet" (a wired profile)
    };
    struct ap_t {
        std::string ssid;
        int signal;
        std::string psk;  // what the network wants ("" = open)
    };

    // Saved profiles to plant. save_state fills in a missing uuid and file in place, so later
    // calls keep them.
    std::vector<profile_t> profiles;
    // Networks the fake's scan reports, with their signal.
    std::vector<ap_t> visible;
    // Name of the active network; empty means none.
    std::string active;
    // Network names that reach the internet, read by hooks such as the recovery tests' internet
    // check.
    std::vector<std::string> internet;
    // Profile names whose activation the fake makes fail.
    std::vector<std::string> fail_up;

    // Writes the fake's state and the planted profiles' keyfiles.
    void save_state() {
        JsonPtr doc(cJSON_CreateObject());
        cJSON* cons = cJSON_AddArrayToObject(doc.get(), "connections");
        int n = 0;
        for (profile_t& p : profiles) {
            // The uuid comes from the profile's position n, zero-padded to 12 digits. The third
            // profile (n = 2) gets 00000000-0000-4000-8000-000000000002. n counts every profile,
            // including ones with a uuid already.
            if (p.uuid.empty()) p.uuid = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
            ++n;
            if (p.file.empty()) p.file = p.name + ".nmconnection";
            cJSON* c = cJSON_CreateObject();
            cJSON_AddStringToObject(c, "name", p.name.c_str());
            cJSON_AddStringToObject(c, "uuid", p.uuid.c_str());
            // The SSID is always the profile name.
            cJSON_AddStringToObject(c, "ssid", p.name.c_str());
            cJSON_AddStringToObject(c, "psk", p.psk.c_str());
            cJSON_AddStringToObject(c, "file", p.file.c_str());
            if (!p.type.empty()) cJSON_AddStringToObject(c, "type", p.type.c_str());
            cJSON_AddItemToArray(cons, c);
            const std::string path = keydir() + "/" + p.file;
            const std::string head = "[connection]\nid=" + p.name + "\nuuid=" + p.uuid;
            // The keyfile is written with mode 0600. A WiFi profile gets its ssid and a wpa-psk
            // section with the password. A wired one gets only its connection section with
            // type=ethernet.
            testsupport::write_file(path,
                                    p.type.empty() ? head + "\ntype=wifi\n\n[wifi]\nssid=" + p.name +
                                                         "\n\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=" + p.psk + "\n"
                                                   : head + "\ntype=ethernet\n",
                                    0600);
            // An mtime of 0 keeps the time of writing.
            if (p.mtime_s != 0) {
                utimbuf t{p.mtime_s, p.mtime_s};
                utime(path.c_str(), &t);
            }
        }
        cJSON* aps = cJSON_AddArrayToObject(doc.get(), "visible");
        for (const ap_t& a : visible) {
            cJSON* o = cJSON_CreateObject();
            cJSON_AddStringToObject(o, "ssid", a.ssid.c_str());
            cJSON_AddNumberToObject(o, "signal", a.signal);
            // An open network is written without psk.
            if (!a.psk.empty()) cJSON_AddStringToObject(o, "psk", a.psk.c_str());
            cJSON_AddItemToArray(aps, o);
        }
        cJSON_AddStringToObject(doc.get(), "active", active.c_str());
        cJSON* net = cJSON_AddArrayToObject(doc.get(), "internet");
        for (const std::string& s : internet) cJSON_AddItemToArray(net, cJSON_CreateString(s.c_str()));
        cJSON* fail = cJSON_AddArrayToObject(doc.get(), "fail_up");
        for (const std::string& s : fail_up) cJSON_AddItemToArray(fail, cJSON_CreateString(s.c_str()));
        // Each call replaces the whole state file, so state the fake wrote before is lost.
        testsupport::write_file(state_path(), json_print(doc.get()));
    }

    // Parsed fresh on every call, so the value reflects the fake's latest writes.
    JsonPtr state() const { return json_parse(testsupport::read_file(state_path())); }

    // Names of the fake's profiles, in its order.
    std::vector<std::string> saved_names() const {
        std::vector<std::string> names;
        JsonPtr s = state();
        const cJSON* c = nullptr;
        cJSON_ArrayForEach(c, cJSON_GetObjectItem(s.get(), "connections"))
            names.push_back(json_get_string(c, "name"));
        return names;
    }
    std::string psk_of(const std::string& name) const {
        JsonPtr s = state();
        const cJSON* c = nullptr;
        cJSON_ArrayForEach(c, cJSON_GetObjectItem(s.get(), "connections")) {
            if (name == json_get_string(c, "name")) return json_get_string(c, "psk");
        }
        return "<none>";
    }
    std::string active_now() const { return json_get_string(state().get(), "active"); }
    bool keyfile_exists(const std::string& file) const {
        struct stat st {};
        return stat((keydir() + "/" + file).c_str(), &st) == 0;
    }

    // The fake programs called so far, with their arguments.
    std::vector<std::vector<std::string>> calls(const std::string& program) const {
        std::vector<std::vector<std::string>> out;
        // Each recorded call is the program name followed by its arguments; empty records are
        // skipped.
        for (auto& c : board_.fake_calls())
            if (!c.empty() && c[0] == program) out.push_back(c);
        return out;
    }

    testsupport::LoggedBoardRoot board_;
    std::optional<testsupport::ScopedEnv> state_env_;
    std::optional<testsupport::ScopedEnv> keydir_env_;
};
