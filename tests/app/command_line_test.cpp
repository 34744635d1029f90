// The command line: what each argument selects, and --check-config's report
// of a settings file (every problem with key and line, secrets never shown).
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/build_info.h"
#include "core/settings.h"
#include "support/test_support.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

int parse(std::vector<std::string> args, command_line_t& out, std::string& error) {
    args.insert(args.begin(), "vehicle-agent");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return command_line_parse(static_cast<int>(args.size()), argv.data(), out, error);
}

}  // namespace

TEST(CommandLine, ArgumentsSelectTheAction) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        cli_action action;
        const char* config;  // expected --config value, or the error's text when rc is -1
    };
    const Case cases[] = {
        {{}, 0, cli_action::run, ""},
        {{"--config", "/etc/a.ini"}, 0, cli_action::run, "/etc/a.ini"},
        {{"--config=/etc/b.ini"}, 0, cli_action::run, "/etc/b.ini"},
        {{"--check-config", "--config", "/etc/a.ini"}, 0, cli_action::check_config, "/etc/a.ini"},
        {{"--config", "/etc/a.ini", "--check-config"}, 0, cli_action::check_config, "/etc/a.ini"},
        {{"--version"}, 0, cli_action::version, ""},
        {{"--version", "--help"}, 0, cli_action::help, ""},
        {{"-h"}, 0, cli_action::help, ""},
        {{"--config"}, -1, cli_action::run, "--config needs a file name"},
        {{"--config", ""}, -1, cli_action::run, "--config needs a file name"},
        {{"--verbose"}, -1, cli_action::run, "unknown argument '--verbose'"},
        {{"/etc/a.ini"}, -1, cli_action::run, "unknown argument '/etc/a.ini'"},
    };
    for (const Case& c : cases) {
        command_line_t out;
        std::string error;
        const std::string shown = testing::PrintToString(c.args);
        ASSERT_EQ(parse(c.args, out, error), c.rc) << shown << ": " << error;
        if (c.rc == 0) {
            EXPECT_EQ(out.action, c.action) << shown;
            EXPECT_EQ(out.config_arg, c.config) << shown;
        } else {
            EXPECT_NE(error.find(c.config), std::string::npos) << shown << ": " << error;
        }
    }
}

// The version names the project version and a revision baked in at build time.
TEST(CommandLine, VersionNamesProjectVersionAndRevision) {
    const std::string text = command_line_version();
    EXPECT_EQ(text.rfind("vehicle-agent ", 0), 0u) << text;
    EXPECT_NE(text.find(build_project_version()), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("(git ") + build_git_revision() + ")"), std::string::npos) << text;
    EXPECT_NE(std::string(build_git_revision()), "");
    EXPECT_NE(command_line_usage().find("--check-config"), std::string::npos);
}

// Each file: its exit status, what the problems must name, and what the
// effective settings must (and must never) show.
TEST(CommandLine, CheckConfigReportsProblemsAndMasksSecrets) {
    struct Case {
        const char* name;
        const char* content;
        int status;
        std::vector<std::string> problems;  // each must appear in the problem text
        std::vector<std::string> shown;     // each must appear in the report
        std::vector<std::string> hidden;    // none may appear anywhere
    };
    const Case cases[] = {
        {"clean file", "mqtt_port = 1884\nboard_io = sim\n", 0, {}, {"mqtt_port = 1884\n", "board_io = sim\n"}, {}},
        {"unknown key", "root_dir = /x\nspeed = 3\n", kExitConfigError, {"line 2: unknown key 'speed'"},
         {"root_dir = /x\n"}, {}},
        {"bad value", "mqtt_port = 99999\n", kExitConfigError,
         {"line 1: key 'mqtt_port' must be a port number"}, {"mqtt_port = 1883\n"}, {}},
        {"secret masked", "mqtt_password = hunter2\ntts_token = s3cr3t-token\n", 0, {},
         {"mqtt_password = ***\n", "tts_token = ***\n", "verify_body_key = ***\n"}, {"hunter2", "s3cr3t-token"}},
        // A secret that fails its check is named by key, its value never echoed.
        {"secret in a bad line", "[fleet]\nverify_body_key = k3y-in-a-section\n", kExitConfigError,
         {"line 2: sections are not used"}, {"verify_body_key = ***\n"}, {"k3y-in-a-section"}},
        {"every problem, in order", "speed = 1\nmqtt_port = x\nno equals sign here\nplayback_limit_s = 0\n",
         kExitConfigError,
         {"line 1: unknown key 'speed'", "line 2: key 'mqtt_port'", "line 3: malformed line",
          "line 4: key 'playback_limit_s'"},
         {}, {}},
        // With TLS on, an unreadable file is a problem named by its key (the
        // brokers would never be reached); with TLS off the files do not matter.
        {"TLS CA missing", "mqtt_tls = true\nmqtt_ca_file = /nonexistent/ca.pem\n", kExitConfigError,
         {"mqtt_ca_file: cannot read /nonexistent/ca.pem"}, {"mqtt_tls = true\n"}, {}},
        {"TLS falls back to a missing ca_file", "mqtt_tls = true\nca_file = /nonexistent/cloud.pem\n",
         kExitConfigError, {"ca_file: cannot read /nonexistent/cloud.pem"}, {}, {}},
        {"TLS key missing, certificate a folder", "mqtt_tls = on\nmqtt_client_cert = /\nmqtt_client_key = /no/key\n",
         kExitConfigError, {"mqtt_client_cert: cannot read /", "mqtt_client_key: cannot read /no/key"}, {}, {}},
        {"TLS certificate without key", "mqtt_tls = true\nmqtt_client_cert = /etc/hostname\n", kExitConfigError,
         {"mqtt_client_cert and mqtt_client_key: give both or neither"}, {}, {}},
        {"TLS off, files ignored", "mqtt_tls = false\nmqtt_ca_file = /nonexistent/ca.pem\n", 0, {},
         {"mqtt_tls = false\n", "mqtt_tls_port = 8883\n"}, {}},
        // inih's own refusal (no closing bracket) is listed beside the others.
        {"unclosed section header", "speed = 1\n[agent\nmqtt_port = 0\n", kExitConfigError,
         {"line 1: unknown key 'speed'", "line 2: malformed line", "line 3: key 'mqtt_port'"}, {}, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "agent.ini";
        write_file(path, c.content);
        std::string report;
        std::string problems;
        std::string warnings;
        EXPECT_EQ(command_line_check_config(path, report, problems, warnings), c.status) << c.name << "\n" << problems;
        size_t previous = 0;
        for (const std::string& p : c.problems) {
            const size_t at = problems.find(path + ": " + p);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << p << "\n" << problems;
            EXPECT_GE(at, previous) << c.name << ": problems out of file order\n" << problems;
            previous = at;
        }
        if (c.problems.empty()) {
            EXPECT_EQ(problems, "") << c.name;
        }
        for (const std::string& s : c.shown) EXPECT_NE(report.find(s), std::string::npos) << c.name << "\n" << report;
        for (const std::string& h : c.hidden) {
            EXPECT_EQ(report.find(h), std::string::npos) << c.name;
            EXPECT_EQ(problems.find(h), std::string::npos) << c.name;
            EXPECT_EQ(warnings.find(h), std::string::npos) << c.name;
        }
    }
}

// Without a file the built-in defaults are checked; an unreadable file is a problem.
TEST(CommandLine, CheckConfigWithoutFileOrWithMissingFile) {
    testsupport::ScopedEnv none("VEHICLE_AGENT_CONFIG", nullptr);
    std::string report;
    std::string problems;
    std::string warnings;
    EXPECT_EQ(command_line_check_config("", report, problems, warnings), 0);
    EXPECT_NE(report.find("built-in defaults"), std::string::npos) << report;
    EXPECT_NE(report.find("root_dir = /\n"), std::string::npos) << report;
    EXPECT_EQ(command_line_check_config("/nonexistent/agent.ini", report, problems, warnings), kExitConfigError);
    EXPECT_NE(problems.find("/nonexistent/agent.ini"), std::string::npos) << problems;
}

// Secrets still at their built-in value are warned about, one line each, by
// key and never by value; the file stays usable (status 0). An empty secret
// in the file is still the built-in one.
TEST(CommandLine, CheckConfigWarnsOfSecretsLeftAtTheirBuiltInValue) {
    const std::string every_secret =
        "mqtt_password = a1\nverify_body_key = a2\ntts_appid = a3\ntts_token = a4\narchive_password = a5\n"
        "wifi_factory_password = a6\ndiag_log_password = a7\nturn_password = a8\n";
    const struct {
        const char* name;
        std::string content;
        size_t warned;
        const char* named;  // a key that must be named ("" = none)
    } cases[] = {
        {"nothing set", "", 8, "verify_body_key"},
        {"every secret set", every_secret, 0, ""},
        {"one left empty", every_secret + "mqtt_password =\n", 1, "mqtt_password"},
    };
    testsupport::ScopedEnv none("VEHICLE_AGENT_CONFIG", nullptr);
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir / "agent.ini";
        write_file(path, c.content, 0600);
        std::string report, problems, warnings;
        EXPECT_EQ(command_line_check_config(path, report, problems, warnings), 0) << c.name << "\n" << problems;
        EXPECT_EQ(problems, "") << c.name;
        const size_t lines = static_cast<size_t>(std::count(warnings.begin(), warnings.end(), '\n'));
        EXPECT_EQ(lines, c.warned) << c.name << "\n" << warnings;
        if (c.named[0] != '\0') {
            EXPECT_NE(warnings.find(path + ": warning: " + c.named + " is the built-in value"), std::string::npos)
                << c.name << "\n" << warnings;
        }
        EXPECT_EQ(warnings.find(Settings{}.mqtt_password), std::string::npos) << "a value is never shown";
    }
    std::string report, problems, warnings;
    EXPECT_EQ(command_line_check_config("", report, problems, warnings), 0);
    EXPECT_NE(warnings.find("built-in defaults: warning: mqtt_password"), std::string::npos) << warnings;
}

// The settings file holds every secret: one that other users can read is
// warned about, naming the file and the fix; the file stays usable.
TEST(CommandLine, CheckConfigWarnsWhenOtherUsersCanReadTheFile) {
    const struct {
        unsigned mode;
        bool warned;
    } cases[] = {{0600, false}, {0640, false}, {0644, true}, {0604, true}, {0666, true}};
    const std::string every_secret =
        "mqtt_password = a1\nverify_body_key = a2\ntts_appid = a3\ntts_token = a4\narchive_password = a5\n"
        "wifi_factory_password = a6\ndiag_log_password = a7\nturn_password = a8\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const std::string path = dir / "agent.ini";
        write_file(path, every_secret, c.mode);
        std::string report, problems, warnings;
        EXPECT_EQ(command_line_check_config(path, report, problems, warnings), 0) << problems;
        const std::string expected =
            c.warned ? path + ": warning: readable by every user of the board, secrets included; run: chmod 640 " +
                           path + "\n"
                     : "";
        EXPECT_EQ(warnings, expected);
    }
}
