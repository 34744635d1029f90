"""The phone's side of a native-push session for scenario tests of the real
binary: the signaling fake (signaling_fake.py, TLS with the run's test CA)
and headless Chromium opening its phone page, which offers, receives the
video and sends clips on its data channel when told to."""

import json
import os
import ssl
import subprocess
import urllib.request

from pki import pki
from util import scratch_dir
from voice_service import make_mp3
from waits import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/lib/chromium/chromium"


class PhoneSide:
    """Signaling fake on a free loopback port; open_page() starts the phone."""

    def __init__(self, clip_buffers=20):
        self.dir = scratch_dir("va-phone-")
        self.report_path = os.path.join(self.dir, "report.json")
        self.port_path = os.path.join(self.dir, "port")
        make_mp3(os.path.join(self.dir, "clip.mp3"), buffers=clip_buffers)
        self._log = open(os.path.join(self.dir, "signaling.log"), "wb")
        self._server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "signaling_fake.py"), pki().server_cert, pki().server_key,
             self.port_path, self.report_path], stdout=self._log, stderr=subprocess.STDOUT)
        self.port = wait_for(self._read_port, 10, "the signaling fake's port")
        self._browser = None

    def _read_port(self):
        try:
            with open(self.port_path) as f:
                return f.read().strip()
        except OSError:
            return None

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def agent_settings(self, camera="test"):
        """What the agent needs to push to this phone on loopback only."""
        return {"native_push": "true", "camera": camera, "ice_loopback": "true", "signaling_host": self.host,
                "web_client_origin": "https://" + self.host, "stun_server": "", "turn_servers": "",
                "microphone": "none"}

    def open_page(self, number, page="phone.html", query=""):
        """Chromium on the page (phone.html, or another page the fake serves) for device `number`."""
        self._browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + os.path.join(self.dir, "profile"), "--use-fake-device-for-media-stream",
             "--use-fake-ui-for-media-stream", "--allow-loopback-in-peer-connection",
             "--ignore-certificate-errors", f"https://{self.host}/{page}?dev={number}{query}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def report(self):
        try:
            with open(self.report_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def control(self, cmd):
        context = ssl.create_default_context(cafile=pki().ca_cert)
        with urllib.request.urlopen(f"https://{self.host}/control?cmd={cmd}", context=context, timeout=5) as r:
            r.read()

    def close(self):
        for process in (self._browser, self._server):
            if process is not None and process.poll() is None:
                try:
                    os.killpg(process.pid, 9) if process is self._browser else process.kill()
                except ProcessLookupError:
                    pass
                process.wait()
        self._log.close()
