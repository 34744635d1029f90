// Settings: the INI file, its errors and path resolution under root_dir.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct RestoreSettings {
    Settings saved = settings();
    ~RestoreSettings() { settings_replace(saved); }
};

}  // namespace

// A complete file sets every key it names and leaves the others at their defaults.
TEST(Settings, LoadsKeysAndKeepsDefaults) {
    TempDir dir;
    write_file(dir / "agent.ini", "; comment\nroot_dir = /tmp/board\nboard_io=sim\n\nboard_trace = /tmp/t.jsonl\n");
    Settings s;
    std::string err;
    ASSERT_EQ(settings_load_file(dir / "agent.ini", s, err), 0) << err;
    EXPECT_EQ(s.root_dir, "/tmp/board");
    EXPECT_EQ(s.board_io, "sim");
    EXPECT_EQ(s.board_trace, "/tmp/t.jsonl");
    EXPECT_EQ(s.board_inputs, "");
}

// Bad files stop start-up with an error that names the key (or problem) and the line.
TEST(Settings, RejectsBadFilesNamingKeyAndLine) {
    struct Case {
        const char* content;
        const char* expect1;
        const char* expect2;
    };
    const Case cases[] = {
        {"root_dir = /x\nspeed = 3\n", "unknown key 'speed'", "line 2"},
        {"board_io = gpio\n", "board_io", "line 1"},
        {"\n\nroot_dir = relative/path\n", "root_dir", "line 3"},
        {"[agent]\nroot_dir = /x\n", "sections", "line 2"},
        {"this line has no equals sign\n", "line 1", "agent.ini"},
        {"mqtt_port = 70000\n", "mqtt_port", "line 1"},
        {"mqtt_port = 0\n", "mqtt_port", "line 1"},
        {"mqtt_port = 65536\n", "mqtt_port", "line 1"},
        {"mqtt_port = -1\n", "mqtt_port", "line 1"},
        {"mqtt_port = 18x3\n", "mqtt_port", "line 1"},
        {"skip_startup_waits = maybe\n", "skip_startup_waits", "line 1"},
        {"api_base_url = http://plain.example\n", "api_base_url", "line 1"},
        {"journal_level = warning\n", "journal_level", "line 1"},
        {"journal_level =\n", "journal_level", "line 1"},
        {"ipc_allowed_uids = root\n", "ipc_allowed_uids", "line 1"},
        {"ipc_allowed_uids = 0,,1000\n", "ipc_allowed_uids", "line 1"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "agent.ini", c.content);
        Settings s;
        std::string err;
        EXPECT_EQ(settings_load_file(dir / "agent.ini", s, err), -1) << c.content;
        EXPECT_NE(err.find(c.expect1), std::string::npos) << err;
        EXPECT_NE(err.find(c.expect2), std::string::npos) << err;
    }
}

// Ports and flags are typed; the endpoints default to reserved .invalid hosts.
TEST(Settings, ParsesTypedKeysAndKeepsBuiltInDefaults) {
    TempDir dir;
    write_file(dir / "agent.ini", "mqtt_password = hunter2\nmqtt_port = 1884\nskip_startup_waits = yes\n");
    Settings s;
    std::string err;
    ASSERT_EQ(settings_load_file(dir / "agent.ini", s, err), 0) << err;
    EXPECT_EQ(s.mqtt_password, "hunter2");
    EXPECT_EQ(s.mqtt_port, 1884);
    EXPECT_TRUE(s.skip_startup_waits);
    EXPECT_EQ(Settings{}.mqtt_password, "qelto");
    EXPECT_NE(Settings{}.default_broker.find(".invalid"), std::string::npos);
    EXPECT_NE(Settings{}.api_base_url.find(".invalid"), std::string::npos);
}

// The port range ends are accepted exactly at 1 and 65535.
TEST(Settings, PortRangeEnds) {
    struct Case {
        const char* value;
        int rc;
        int port;
    };
    const Case cases[] = {{"1", 0, 1}, {"65535", 0, 65535}, {"0", -1, 1883}, {"65536", -1, 1883}, {"", -1, 1883}};
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "agent.ini", std::string("mqtt_port = ") + c.value + "\n");
        Settings s;
        std::string err;
        EXPECT_EQ(settings_load_file(dir / "agent.ini", s, err), c.rc) << c.value << ": " << err;
        EXPECT_EQ(s.mqtt_port, c.port) << c.value;
    }
}

// The bounded counts and durations at both ends of their ranges: the
// saved-network limit 1..30, the playback limit 1..3600 s.
TEST(Settings, CountAndSecondsRangeEnds) {
    struct Case {
        const char* line;
        int rc;
        int saved_limit;
        int playback_s;
    };
    const Settings defaults;
    const Case cases[] = {
        {"wifi_saved_limit = 1", 0, 1, defaults.playback_limit_s},
        {"wifi_saved_limit = 30", 0, 30, defaults.playback_limit_s},
        {"wifi_saved_limit = 0", -1, defaults.wifi_saved_limit, defaults.playback_limit_s},
        {"wifi_saved_limit = 31", -1, defaults.wifi_saved_limit, defaults.playback_limit_s},
        {"playback_limit_s = 1", 0, defaults.wifi_saved_limit, 1},
        {"playback_limit_s = 3600", 0, defaults.wifi_saved_limit, 3600},
        {"playback_limit_s = 0", -1, defaults.wifi_saved_limit, defaults.playback_limit_s},
        {"playback_limit_s = 3601", -1, defaults.wifi_saved_limit, defaults.playback_limit_s},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "agent.ini", std::string(c.line) + "\n");
        Settings s;
        std::string err;
        EXPECT_EQ(settings_load_file(dir / "agent.ini", s, err), c.rc) << c.line << ": " << err;
        EXPECT_EQ(s.wifi_saved_limit, c.saved_limit) << c.line;
        EXPECT_EQ(s.playback_limit_s, c.playback_s) << c.line;
    }
}

// The local socket's allowed users: plain decimal ids separated by commas.
TEST(Settings, UidListParsing) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<unsigned> uids;
    };
    const Case cases[] = {
        {"", true, {}},
        {"  ", true, {}},
        {"0", true, {0}},
        {"0,1000", true, {0, 1000}},
        {" 1000 , 33 ", true, {1000, 33}},
        {"4294967294", true, {4294967294u}},
        {"4294967295", false, {}},  // (uid_t)-1 names no user
        {"99999999999", false, {}},
        {"-1", false, {}},
        {"root", false, {}},
        {"1000,", false, {}},
        {",1000", false, {}},
        {"10 00", false, {}},
        {"0x10", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> out{7};
        EXPECT_EQ(settings_parse_uid_list(c.text, out), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(out, c.uids) << "'" << c.text << "'";
        }
    }
}

TEST(Settings, MissingFileIsAnError) {
    Settings s;
    std::string err;
    EXPECT_EQ(settings_load_file("/nonexistent/agent.ini", s, err), -1);
    EXPECT_NE(err.find("/nonexistent/agent.ini"), std::string::npos);
}

// --config wins over the environment; without either the defaults hold.
TEST(Settings, InitTakesConfigArgumentThenEnvironment) {
    RestoreSettings restore;
    TempDir dir;
    write_file(dir / "a.ini", "root_dir = /from/arg\n");
    write_file(dir / "b.ini", "root_dir = /from/env\n");
    std::string err;
    {
        testsupport::ScopedEnv env("VEHICLE_AGENT_CONFIG", (dir / "b.ini").c_str());
        ASSERT_EQ(settings_init(dir / "a.ini", err), 0) << err;
        EXPECT_EQ(settings().root_dir, "/from/arg");
        ASSERT_EQ(settings_init("", err), 0) << err;
        EXPECT_EQ(settings().root_dir, "/from/env");
    }
    testsupport::ScopedEnv none("VEHICLE_AGENT_CONFIG", nullptr);
    ASSERT_EQ(settings_init("", err), 0);
    EXPECT_EQ(settings().root_dir, "/");
    EXPECT_EQ(settings_init(dir / "missing.ini", err), -1);
    EXPECT_NE(err.find("missing.ini"), std::string::npos);
}

TEST(Settings, BoardPathResolvesUnderRoot) {
    RestoreSettings restore;
    Settings s;
    EXPECT_EQ((settings_replace(s), board_path("/home/orangepi/car/master/Deviceld.txt")),
              "/home/orangepi/car/master/Deviceld.txt");
    s.root_dir = "/tmp/root/";
    settings_replace(s);
    EXPECT_EQ(board_path("/tmp/device_msg.sock"), "/tmp/root/tmp/device_msg.sock");
    EXPECT_EQ(board_path("relative/file"), "relative/file");
}

// The commented settings file the package installs lists every key, each
// with its built-in default (secrets empty, see below), and nothing else: a
// key added without documenting it, or a default changed on one side, shows
// here.
TEST(Settings, PackagedFileListsEveryKeyWithItsDefault) {
    const std::regex entry(R"(^; ([a-z0-9_]+) =(?: (.*))?$)");
    std::map<std::string, std::string> documented;
    for (const std::string& line : testsupport::read_lines(VA_SOURCE_DIR "/packaging/vehicle-agent.ini")) {
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        EXPECT_TRUE(documented.emplace(m[1], m[2]).second) << "listed twice: " << m[1];
    }
    std::map<std::string, std::string> built_in;
    std::istringstream described(settings_describe(Settings{}));
    for (std::string line; std::getline(described, line);) {
        const size_t at = line.find(" = ");
        ASSERT_NE(at, std::string::npos) << line;
        // Secrets are described as *** and listed with an empty value.
        const std::string value = line.substr(at + 3);
        built_in.emplace(line.substr(0, at), value == "***" ? "" : value);
    }
    EXPECT_EQ(documented, built_in);
    EXPECT_EQ(settings_builtin_secrets(Settings{}).size(), 8u) << "every secret is listed empty";
}

// Uncommenting every key of the packaged file (as someone editing it
// wholesale might) changes nothing: no problem, every value still the
// built-in one, the secrets included.
TEST(Settings, PackagedFileUncommentedKeepsEveryDefault) {
    const std::regex entry(R"(^; ([a-z0-9_]+ =.*)$)");
    std::string uncommented;
    for (const std::string& line : testsupport::read_lines(VA_SOURCE_DIR "/packaging/vehicle-agent.ini"))
        uncommented += std::regex_replace(line, entry, "$1") + "\n";
    TempDir dir;
    write_file(dir / "agent.ini", uncommented);
    Settings s;
    std::vector<std::string> problems;
    EXPECT_TRUE(settings_check_file(dir / "agent.ini", s, problems)) << problems.front();
    const Settings built_in;
    EXPECT_EQ(settings_describe(s), settings_describe(built_in));
    EXPECT_EQ(s.mqtt_password, built_in.mqtt_password);
    EXPECT_EQ(s.turn_password, built_in.turn_password);
    EXPECT_EQ(settings_builtin_secrets(s), settings_builtin_secrets(built_in));
}

// An empty secret keeps the built-in value; an empty plain key is empty.
// settings_builtin_secrets names the secrets left at their built-in value.
TEST(Settings, EmptySecretKeepsItsBuiltInValue) {
    TempDir dir;
    write_file(dir / "agent.ini", "mqtt_password =\ntts_token = t0ken\nmqtt_username =\nca_file =\n");
    Settings s;
    std::string err;
    ASSERT_EQ(settings_load_file(dir / "agent.ini", s, err), 0) << err;
    const Settings built_in;
    EXPECT_FALSE(built_in.mqtt_password.empty());
    EXPECT_EQ(s.mqtt_password, built_in.mqtt_password);
    EXPECT_EQ(s.tts_token, "t0ken");
    EXPECT_EQ(s.mqtt_username, "");
    const std::vector<std::string> left = settings_builtin_secrets(s);
    EXPECT_NE(std::find(left.begin(), left.end(), "mqtt_password"), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), "tts_token"), left.end());
    EXPECT_EQ(left.size(), 7u);
}
