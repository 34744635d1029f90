"""The Debian package as a board would receive it: built by CPack from this
build tree into a scratch folder, then inspected the way Debian's tools see
it (contents, conffile, library dependencies, lintian, the unit verified by
systemd) and its binary and settings file used as shipped."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["VA_BUILD_DIR"]
# How a binary of the package's architecture runs here: "" natively, the
# user-mode emulator for a cross build.
EMULATOR = shlex.split(os.environ.get("VA_EMULATOR", ""))
ARCHITECTURE = os.environ["VA_DEB_ARCHITECTURE"]
# ELF e_machine of each Debian architecture the package is built for.
ELF_MACHINE = {"amd64": 0x3E, "arm64": 0xB7}
EXPECTED_FILES = [
    "./etc/vehicle-agent.ini",
    "./lib/systemd/system/vehicle-agent.service",
    "./usr/bin/vehicle-agent",
    "./usr/share/doc/vehicle-agent/README.md",
    "./usr/share/doc/vehicle-agent/changelog.gz",
    "./usr/share/doc/vehicle-agent/copyright",
    "./usr/share/man/man8/vehicle-agent.8.gz",
]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


class DebianPackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="va-deb-")
        result = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.scratch])
        if result.returncode != 0:
            raise RuntimeError(f"cpack failed:\n{result.stdout}\n{result.stderr}")
        debs = [f for f in os.listdir(cls.scratch) if f.endswith(".deb")]
        if len(debs) != 1:
            raise RuntimeError(f"expected one .deb, found {debs}")
        cls.deb = os.path.join(cls.scratch, debs[0])
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_contents_conffile_and_dependencies(self):
        """The binary, the unit, the settings file (a conffile), docs and manual page; libraries from dpkg-shlibdeps."""
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        paths = [line.split()[-1] for line in listing.splitlines()]
        for path in EXPECTED_FILES:
            self.assertIn(path, paths, listing)
        modes = {line.split()[-1]: line.split()[0] for line in listing.splitlines()}
        self.assertEqual(modes["./usr/bin/vehicle-agent"], "-rwxr-xr-x")
        # It holds every secret: no reading by the board's other users.
        self.assertEqual(modes["./etc/vehicle-agent.ini"], "-rw-r-----")
        owners = {line.split()[-1]: line.split()[1] for line in listing.splitlines()}
        self.assertEqual(owners["./etc/vehicle-agent.ini"], "root/root")
        with tempfile.TemporaryDirectory() as control:
            subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read().split(), ["/etc/vehicle-agent.ini"])
        depends = self.field("Depends")
        # Computed from the binary: the libraries it links, not a hand-kept list.
        # The native push is in every package: GStreamer's WebRTC library, libsoup 3, libnice.
        for library in ("libc6", "libmosquitto1", "libcurl4", "libsystemd0", "libzlog1", "libinih1",
                        "libgstreamer-plugins-bad1.0-0", "libsoup-3.0-0", "libnice10", "libjpeg62-turbo"):
            self.assertIn(library, depends)
        self.assertEqual(self.field("Package"), "vehicle-agent")
        # The package's architecture is the binary's (a cross build says arm64, not the host's).
        self.assertEqual(self.field("Architecture"), ARCHITECTURE)
        with open(os.path.join(self.root, "usr/bin/vehicle-agent"), "rb") as f:
            header = f.read(20)
        self.assertEqual(int.from_bytes(header[18:20], "little"), ELF_MACHINE[ARCHITECTURE])

    def test_lintian_is_clean(self):
        """lintian finds neither an error nor a warning (the reasoned overrides are shipped in the package)."""
        result = run(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit", self.deb])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([line for line in result.stdout.splitlines() if line[:3] in ("E: ", "W: ")], [],
                         result.stdout)

    def test_unit_passes_systemd_analyze_verify(self):
        """The packaged unit verifies without a single remark (its ExecStart pointed at the extracted binary)."""
        with open(os.path.join(self.root, "lib/systemd/system/vehicle-agent.service")) as f:
            unit = f.read()
        for line in ("Type=notify", "Restart=always", "RestartSec=1", "WatchdogSec=5", "WatchdogSignal=SIGTERM"):
            self.assertIn("\n" + line + "\n", unit)
        self.assertIn("ExecStart=/usr/bin/vehicle-agent --config /etc/vehicle-agent.ini\n", unit)
        with tempfile.TemporaryDirectory() as units:
            path = os.path.join(units, "vehicle-agent.service")
            with open(path, "w") as f:
                f.write(unit.replace("/usr/bin/vehicle-agent", os.path.join(self.root, "usr/bin/vehicle-agent")))
            # Its Documentation= names the packaged manual page: look for it in the package.
            env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
            result = run(["systemd-analyze", "verify", path], env=env)
        # Unknown or misspelt directives are only warned about: any output fails.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_shipped_binary_accepts_the_shipped_settings_file(self):
        """The stripped binary runs, and the commented settings file as installed checks clean."""
        binary = os.path.join(self.root, "usr/bin/vehicle-agent")
        version = run([*EMULATOR, binary, "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn(self.field("Version"), version.stdout)
        settings_file = os.path.join(self.root, "etc/vehicle-agent.ini")
        check = run([*EMULATOR, binary, "--check-config", "--config", settings_file])
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn("mqtt_password = ***", check.stdout)
        # No problem; a warning for each secret nobody has set yet, by name only.
        warned = [line.split(": warning: ")[1].split(" ")[0] for line in check.stderr.splitlines()]
        self.assertEqual(len(warned), 8, check.stderr)
        self.assertIn("turn_password", warned)
        # What the push needs at run time is recommended.
        recommends = self.field("Recommends")
        for plugins in ("gstreamer1.0-plugins-bad", "gstreamer1.0-nice", "gstreamer1.0-plugins-ugly"):
            self.assertIn(plugins, recommends)


if __name__ == "__main__":
    unittest.main()
