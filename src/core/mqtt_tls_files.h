// The files of the broker links' TLS, as the settings name them: the CA the
// brokers' certificates must chain to (mqtt_ca_file, else ca_file, else the
// system store) and the optional client certificate and key. Start-up and
// --check-config ask the same question: can the agent read them? With TLS
// on and a file missing, the pool makes no client at all rather than talk
// to a broker in plain text.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

struct MqttTlsFiles {
    std::string ca_file;    // "" = the system CA store
    std::string cert_file;  // "" = no client certificate
    std::string key_file;   // set exactly when cert_file is
};

MqttTlsFiles mqtt_tls_files(const Settings& s);

// One line per problem, each naming its setting ("mqtt_ca_file: cannot
// read /x: No such file or directory"); empty when mqtt_tls is off or all is well.
std::vector<std::string> mqtt_tls_problems(const Settings& s);
