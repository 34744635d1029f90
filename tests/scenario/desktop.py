"""A desktop for the browser video page: Xvfb with the openbox window manager
(xdotool's window activation needs one), Debian's Chromium behind a
"chromium-browser" wrapper (the name the board's package has and the
recognition rule looks for), and a local HTTPS stream page that counts its
loads (stream_page.py). The wrapper's directory also holds the real xdotool
and pkill, so an agent given `bin` first on PATH uses them instead of the
fakes.

The browser binary is reached through a link named cr-test, so a plain
"pkill chromium" (every agent's video thread runs one at its start) cannot
stop it. Use only inside the test namespaces: the agent under test runs pkill.
"""

import json
import os
import shutil
import struct
import subprocess
import time
import zlib

from pki import pki
from util import scratch_dir
from waits import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/lib/chromium/chromium"

_WRAPPER = """#!/bin/bash
dir=$(dirname "$0")
exec -a chromium-browser "$dir/cr-test" --no-sandbox --user-data-dir="$dir/profile" \\
  --class=chromium-browser --no-first-run --no-default-browser-check --disable-gpu \\
  --disable-dev-shm-usage --password-store=basic --disable-features=Translate \\
  --window-size=1024,768 --window-position=0,0 \\
  --ignore-certificate-errors-spki-list={spki} "$@"
"""


def _spki_pin(cert):
    """Base64 SHA-256 of the certificate's public key: the browser trusts the page through it."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         capture_output=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True,
                            capture_output=True).stdout
    return subprocess.run(["base64"], input=digest, check=True, capture_output=True).stdout.decode().strip()


class Desktop:
    def __init__(self):
        self.dir = scratch_dir("va-desktop-")
        self.bin = os.path.join(self.dir, "bin")
        self.counts_path = os.path.join(self.dir, "counts.json")
        self.screen_dir = os.path.join(self.dir, "screen")
        self.processes = []
        self.display = None
        self.port = None

    def start(self):
        os.makedirs(self.bin)
        os.makedirs(self.screen_dir)
        os.symlink(CHROMIUM, os.path.join(self.bin, "cr-test"))
        os.symlink(shutil.which("xdotool"), os.path.join(self.bin, "xdotool"))
        os.symlink(shutil.which("pkill", path="/usr/bin:/bin"), os.path.join(self.bin, "pkill"))
        wrapper = os.path.join(self.bin, "chromium-browser")
        with open(wrapper, "w") as f:
            f.write(_WRAPPER.format(spki=_spki_pin(pki().server_cert)))
        os.chmod(wrapper, 0o755)
        port_file = os.path.join(self.dir, "port")
        self._spawn([os.path.join(HERE, "stream_page.py"), pki().server_cert, pki().server_key, port_file,
                     self.counts_path], "page.log")
        wait_for(lambda: os.path.exists(port_file), 10, "the stream page")
        with open(port_file) as f:
            self.port = int(f.read())
        display_file = os.path.join(self.dir, "display")
        self._spawn(["sh", "-c", 'exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -fbdir "$0" 3>"$1"',
                     self.screen_dir, display_file], "xvfb.log")
        wait_for(lambda: os.path.exists(display_file) and open(display_file).read().endswith("\n"), 10,
                 "the virtual display")
        with open(display_file) as f:
            self.display = ":" + f.read().strip()
        self._spawn(["openbox"], "wm.log", env=dict(os.environ, DISPLAY=self.display))
        return self

    def _spawn(self, argv, log_name, env=None):
        with open(os.path.join(self.dir, log_name), "wb") as log:
            self.processes.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                                   stdin=subprocess.DEVNULL, env=env))

    def page(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def loads(self, path):
        try:
            with open(self.counts_path) as f:
                return json.load(f).get(path, 0)
        except (OSError, ValueError):
            return 0

    def settled_loads(self, path, quiet_s=2.0, limit_s=15.0):
        """The load count once it has not changed for quiet_s: the reloads asked for have arrived."""
        last = self.loads(path)
        start = quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < quiet_s and time.monotonic() - start < limit_s:
            time.sleep(0.1)
            now = self.loads(path)
            if now != last:
                last, quiet_since = now, time.monotonic()
        return last

    def agent_settings(self):
        """What an agent needs to show its page on this desktop as the current user."""
        return {"display": self.display, "xauthority": os.path.join(self.dir, "no-xauthority"),
                "desktop_user": _current_user()}

    def screenshot(self, png_path):
        """Writes the virtual screen as a PNG (from Xvfb's frame buffer file)."""
        with open(os.path.join(self.screen_dir, "Xvfb_screen0"), "rb") as f:
            data = f.read()
        write_png(png_path, *xwd_to_rgb(data))
        return png_path

    def stop(self):
        subprocess.run(["pkill", "-9", "-f", "^chromium-browser --no-sandbox"], check=False)
        for p in reversed(self.processes):
            p.terminate()
        for p in self.processes:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def _current_user():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


def xwd_to_rgb(data):
    """(width, height, rows of RGB bytes) of a 24/32-bit TrueColor XWD image."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel != 32:
        raise ValueError(f"unsupported XWD depth {bits_per_pixel}")
    offset = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
        if byte_order == 0:  # LSBFirst: B G R X
            b, g, r = line[0::4], line[1::4], line[2::4]
        else:  # MSBFirst: X R G B
            r, g, b = line[1::4], line[2::4], line[3::4]
        row = bytearray(width * 3)
        row[0::3], row[1::3], row[2::3] = r, g, b
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))
