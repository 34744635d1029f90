// Throw-away certificates for TLS fakes, made with the openssl command: a CA
// and a server certificate for 127.0.0.1 and 127.0.0.2 it signed, and on request an
// unrelated CA with its own server certificate (a server the agent must not
// trust).
#pragma once

#include <string>

#include "support/test_support.h"

namespace testsupport {

struct TestPki {
    std::string ca;            // PEM of the trusted CA
    std::string server_cert;   // signed by it, for IPs 127.0.0.1 and 127.0.0.2
    std::string server_key;
    std::string other_cert;    // signed by an unrelated CA ("" unless asked for)
    std::string other_key;
};

// Writes the files into `dir`; a failed openssl call fails the test (ADD_FAILURE).
TestPki make_test_pki(const TempDir& dir, bool with_untrusted = false);

}  // namespace testsupport
