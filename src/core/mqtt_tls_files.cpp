/*
 * Works out which CA, client certificate and key files the broker links use, then opens and reads
 * each one to check the agent can use it. Each problem becomes one line naming its setting.
 */
#include "core/mqtt_tls_files.h"

#include <cerrno>
#include <cstring>

#include "core/handles.h"

namespace {

// Reading is the test that counts: access() answers for the real user id,
// and a directory opens fine but cannot be read.
std::string file_problem(const char* key, const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    // A file that opens but fails its first read is a problem. EOF without an error means an empty
    // file, which passes.
    if (!f || (std::fgetc(f.get()) == EOF && std::ferror(f.get())))
        return std::string(key) + ": cannot read " + path + ": " + std::strerror(errno);
    return {};
}

}  // namespace

MqttTlsFiles mqtt_tls_files(const Settings& s) {
    return {s.mqtt_ca_file.empty() ? s.ca_file : s.mqtt_ca_file, s.mqtt_client_cert, s.mqtt_client_key};
}

std::vector<std::string> mqtt_tls_problems(const Settings& s) {
    std::vector<std::string> problems;
    if (!s.mqtt_tls) return problems;
    const MqttTlsFiles files = mqtt_tls_files(s);
    struct Row {
        const char* key;
        const std::string& path;
    };
    const Row rows[] = {
        {s.mqtt_ca_file.empty() ? "ca_file" : "mqtt_ca_file", files.ca_file},
        {"mqtt_client_cert", files.cert_file},
        {"mqtt_client_key", files.key_file},
    };
    for (const Row& row : rows) {
        if (row.path.empty()) continue;
        std::string problem = file_problem(row.key, row.path);
        if (!problem.empty()) problems.push_back(std::move(problem));
    }
    if (files.cert_file.empty() != files.key_file.empty())
        problems.push_back("mqtt_client_cert and mqtt_client_key: give both or neither");
    return problems;
}
