"""Throw-away certificates for the fake device API and the TLS brokers: a CA
with a server certificate for 127.0.0.1/localhost, one for another host name
and a client certificate (the vehicle's, for brokers that ask for one), and
an unrelated CA with its own server certificate (a server the agent must not
trust)."""

import os

from util import run_checked, scratch_dir


class Pki:
    """Test certificates made with the openssl CLI, once per process (see pki())."""

    SERVER_EXTENSIONS = (
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
    )
    CLIENT_EXTENSIONS = (
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=clientAuth\n"
    )

    def __init__(self, directory):
        self.directory = directory
        with open(os.path.join(directory, "server.ext"), "w") as f:
            f.write(self.SERVER_EXTENSIONS)
        with open(os.path.join(directory, "client.ext"), "w") as f:
            f.write(self.CLIENT_EXTENSIONS)
        with open(os.path.join(directory, "misnamed.ext"), "w") as f:
            f.write(self.SERVER_EXTENSIONS.replace("IP:127.0.0.1,DNS:localhost", "DNS:elsewhere.invalid"))
        self.ca_cert = self._make_ca("ca", "vehicle-agent test CA")
        self.server_cert, self.server_key = self._make_server("server", "ca")
        # An unrelated CA and a server certificate it signed: valid for the
        # right names, but not trusted by an agent given ca_cert.
        self._make_ca("other-ca", "unrelated test CA")
        self.other_server_cert, self.other_server_key = self._make_server("other-server", "other-ca")
        self.client_cert, self.client_key = self._make_server("client", "ca", "client.ext", "vehicle")
        # Signed by the trusted CA, but for another host name only.
        self.misnamed_cert, self.misnamed_key = self._make_server("misnamed", "ca", "misnamed.ext", "elsewhere.invalid")

    def _path(self, name):
        return os.path.join(self.directory, name)

    def _make_ca(self, name, common_name):
        run_checked([
            "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", self._path(name + ".key"), "-out", self._path(name + ".pem"),
            "-days", "30", "-subj", "/CN=" + common_name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        return self._path(name + ".pem")

    def _make_server(self, name, ca, extensions="server.ext", common_name="127.0.0.1"):
        key, csr, cert = self._path(name + ".key"), self._path(name + ".csr"), self._path(name + ".pem")
        run_checked([
            "openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + common_name])
        run_checked([
            "openssl", "x509", "-req", "-in", csr, "-CA", self._path(ca + ".pem"),
            "-CAkey", self._path(ca + ".key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
            "-days", "30", "-extfile", self._path(extensions), "-out", cert])
        return cert, key


_pki = None


def pki():
    global _pki
    if _pki is None:
        _pki = Pki(scratch_dir("va-pki-"))
    return _pki
