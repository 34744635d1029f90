/*
 * Builds a throw-away PKI in a temporary directory by running the openssl command: a self-signed
 * P-256 CA, then a server key whose request that CA signs with the shared server.ext extensions,
 * and on request a second, unrelated CA and server pair. Each command's exit status goes through
 * check.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include "core/command_runner.h"

namespace testsupport {
namespace {

// EXPECT rather than ASSERT: a non-zero status is recorded with the command's error text, and the
// caller carries on with the next step.
void check(const CommandResult& r) { EXPECT_EQ(r.status, 0) << r.error; }

void make_ca(const TempDir& dir, const std::string& name) {
    check(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir / (name + ".key"), "-out", dir / (name + ".pem"), "-days", "2", "-subj",
                       "/CN=" + name + " test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign"}));
}

void make_server(const TempDir& dir, const std::string& name, const std::string& ca) {
    check(run_command({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir / (name + ".key"), "-out", dir / (name + ".csr"), "-subj", "/CN=127.0.0.1"}));
    // Needs server.ext, which make_test_pki writes before any server is made; -CAcreateserial
    // creates the CA's serial file on first use.
    check(run_command({"openssl", "x509", "-req", "-in", dir / (name + ".csr"), "-CA", dir / (ca + ".pem"), "-CAkey",
                       dir / (ca + ".key"), "-CAcreateserial", "-days", "2", "-extfile", dir / "server.ext", "-out",
                       dir / (name + ".pem")}));
}

}  // namespace

TestPki make_test_pki(const TempDir& dir, bool with_untrusted) {
    write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nextendedKeyUsage=serverAuth\n");
    make_ca(dir, "ca");
    make_server(dir, "server", "ca");
    // The other_* fields stay empty unless with_untrusted is set.
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key", "", ""};
    if (with_untrusted) {
        make_ca(dir, "other-ca");
        make_server(dir, "other-server", "other-ca");
        pki.other_cert = dir / "other-server.pem";
        pki.other_key = dir / "other-server.key";
    }
    return pki;
}

}  // namespace testsupport
