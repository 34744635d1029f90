"""The package installed the way a board installs it: a copy of a fresh
Debian 12 root of the package's architecture, where the root's own apt runs
`apt-get install ./vehicle-agent_VERSION_ARCH.deb ./libzlog1_VERSION_ARCH.deb`
(aarch64 programs through qemu-aarch64-static). scripts/install-test starts
this inside user, mount, PID and network namespaces of its own, so nothing
here reaches the network or this machine's packages: the dependencies are
resolved against the Debian archive's lists fetched beforehand, and their
.debs come from the cache it filled."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

FRESH_ROOT = os.environ["VA_FRESH_ROOT"]
PACKAGE = os.environ["VA_PACKAGE"]
ZLOG_PACKAGE = os.environ["VA_ZLOG_PACKAGE"]
FETCHED = os.environ["VA_APT_FETCHED"]  # "lists" and "archives" for the root's apt
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
SECRETS = ("mqtt_password", "verify_body_key", "tts_appid", "tts_token", "archive_password",
           "wifi_factory_password", "diag_log_password", "turn_password")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=1800, **kwargs)


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


class InstalledOnAFreshRoot(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="va-install-")
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["cp", "-a", FRESH_ROOT, cls.root], check=True)
        cls.mount_into_root()
        for deb in (PACKAGE, ZLOG_PACKAGE):
            shutil.copy(deb, os.path.join(cls.root, "tmp"))
        cls.debs = ["/tmp/" + os.path.basename(d) for d in (PACKAGE, ZLOG_PACKAGE)]
        started = time.monotonic()
        cls.install = cls.in_root(["apt-get", "install", "-y", "--no-install-recommends",
                                   "-o", "Dpkg::Use-Pty=0", "-o", "Dpkg::Options::=--force-unsafe-io", *cls.debs])
        print(f"apt-get install in the {field(PACKAGE, 'Architecture')} root took "
              f"{time.monotonic() - started:.0f} s", file=sys.stderr)

    @classmethod
    def mount_into_root(cls):
        """/proc and a few device nodes, the archive's lists and the fetched .debs."""
        subprocess.run(["mount", "-t", "proc", "proc", os.path.join(cls.root, "proc")], check=True)
        for name in DEVICES:
            node = os.path.join(cls.root, "dev", name)
            if not os.path.exists(node):
                open(node, "w").close()
            subprocess.run(["mount", "--bind", "/dev/" + name, node], check=True)
        for source, target in (("lists", "var/lib/apt/lists"), ("archives", "var/cache/apt/archives")):
            subprocess.run(["mount", "--bind", os.path.join(FETCHED, source), os.path.join(cls.root, target)],
                           check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", "-R", cls.root], capture_output=True)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def in_root(cls, argv):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LC_ALL": "C.UTF-8"}
        return run(["chroot", cls.root, *argv], env=env)

    def dpkg_query(self, *args):
        """The root's package database, read by this machine's dpkg-query."""
        return run(["dpkg-query", "--admindir", os.path.join(self.root, "var/lib/dpkg"), *args])

    def test_apt_installs_it_with_every_dependency_from_the_archive(self):
        """apt resolves the package's dependencies in the fresh root and installs them; all end configured."""
        self.assertEqual(self.install.returncode, 0, self.install.stdout[-4000:] + self.install.stderr)
        status = self.dpkg_query("-W", "-f", "${Package} ${db:Status-Abbrev}\n", "vehicle-agent", "libzlog1")
        self.assertEqual(sorted(status.stdout.split("\n")[:-1]), ["libzlog1 ii ", "vehicle-agent ii "], status.stderr)
        version = self.dpkg_query("-W", "-f", "${Version}", "vehicle-agent").stdout
        self.assertEqual(version, field(PACKAGE, "Version"))
        # Everything the package depends on is installed now; nothing is left half-configured.
        for dependency in field(PACKAGE, "Depends").split(", "):
            name = dependency.split(" ")[0]
            self.assertEqual(self.dpkg_query("-W", "-f", "${db:Status-Abbrev}", name).stdout, "ii ", name)
        audit = self.in_root(["dpkg", "--audit"])
        self.assertEqual((audit.returncode, audit.stdout), (0, ""))
        # Debian 12 ships libgstwebrtc-1.0.so.0 in libgstreamer-plugins-bad1.0-0.
        self.assertIn("libgstreamer-plugins-bad1.0-0", field(PACKAGE, "Depends"), "the native push's library")

    def test_unit_and_settings_file_land_where_they_should(self):
        """The unit in /lib/systemd/system, the settings file in /etc as a conffile readable by root only (0640), the binary in /usr/bin."""
        listed = self.dpkg_query("-L", "vehicle-agent").stdout.split("\n")
        for path in ("/lib/systemd/system/vehicle-agent.service", "/etc/vehicle-agent.ini", "/usr/bin/vehicle-agent",
                     "/usr/share/man/man8/vehicle-agent.8.gz"):
            self.assertIn(path, listed)
            self.assertTrue(os.path.isfile(os.path.join(self.root, path.lstrip("/"))), path)
        conffiles = self.dpkg_query("-W", "-f", "${Conffiles}", "vehicle-agent").stdout.split()
        self.assertEqual(conffiles[0], "/etc/vehicle-agent.ini", conffiles)
        self.assertEqual(os.stat(os.path.join(self.root, "usr/bin/vehicle-agent")).st_mode & 0o777, 0o755)
        self.assertEqual(os.stat(os.path.join(self.root, "etc/vehicle-agent.ini")).st_mode & 0o777, 0o640)

    def test_the_installed_binary_runs_there(self):
        """--version and --check-config run in the root against its libraries; the shipped settings file checks clean."""
        version = self.in_root(["vehicle-agent", "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("vehicle-agent " + field(PACKAGE, "Version").split("-")[0]),
                        version.stdout)
        check = self.in_root(["vehicle-agent", "--check-config", "--config", "/etc/vehicle-agent.ini"])
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn("# /etc/vehicle-agent.ini: no problems", check.stdout)
        self.assertIn("journal_level = warn\n", check.stdout)
        # Only the warnings about secrets nobody has set yet.
        warned = [line.split(": warning: ")[1].split(" ")[0] for line in check.stderr.splitlines()]
        self.assertEqual(sorted(warned), sorted(SECRETS), check.stderr)

    def test_unit_passes_systemd_analyze_verify_in_the_root(self):
        """systemd-analyze verify with the root as its root: ExecStart, the manual page and every directive check out."""
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        result = run(["systemd-analyze", "verify", "--root=" + self.root, "vehicle-agent.service"], env=env)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_its_recommendations_resolve_from_the_archive(self):
        """What the package recommends (the push's GStreamer plugins, the sound players) installs in that root too."""
        recommends = [r.strip().split(" ")[0] for r in field(PACKAGE, "Recommends").split(",")]
        for plugins in ("gstreamer1.0-plugins-bad", "gstreamer1.0-nice", "gstreamer1.0-plugins-ugly"):
            self.assertIn(plugins, recommends)
        plan = self.in_root(["apt-get", "install", "--simulate", *recommends])
        self.assertEqual(plan.returncode, 0, plan.stdout[-3000:] + plan.stderr)
        self.assertIn("Inst gstreamer1.0-plugins-bad ", plan.stdout)

if __name__ == "__main__":
    unittest.main()
