"""The maker's voice services on loopback: the language-pack store and the
text-to-speech API over TLS (the run's test CA), the connectivity check
answering 204, and a plain-HTTP clip server for the App's audio links."""

import base64
import http.server
import json
import ssl
import subprocess
import threading
import time

from pki import pki


def make_mp3(path, buffers=20):
    """A short tone encoded with GStreamer's MP3 encoder."""
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", f"num-buffers={buffers}", "!", "audioconvert", "!",
                    "lamemp3enc", "!", "filesink", f"location={path}"], check=True)
    with open(path, "rb") as f:
        return f.read()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        service = self.server.service
        service.record("GET", self.path, None, dict(self.headers))
        if self.path == "/generate_204":
            return self._reply(204, b"")
        name = self.path.split("/car/audio/", 1)[-1]
        if name in service.missing:
            return self._reply(404, b"not found")
        if name in service.cut_once:
            service.cut_once.discard(name)
            self.send_response(200)
            self.send_header("Content-Length", str(len(service.mp3) * 4))
            self.end_headers()
            self.wfile.write(service.mp3[:100])
            self.wfile.flush()
            self.close_connection = True
            return
        self._reply(200, service.mp3, "audio/mpeg")

    def do_POST(self):
        service = self.server.service
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        service.record("POST", self.path, body.decode(), dict(self.headers))
        time.sleep(service.speech_delay_s)
        answer = {"code": 3000, "message": "Success", "data": base64.b64encode(service.mp3).decode()}
        self._reply(200, json.dumps(answer).encode(), "application/json")

    def _reply(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class VoiceService:
    """https_url: store, connectivity check and speech API; http_url: clips."""

    def __init__(self, mp3):
        self.mp3 = mp3
        self.missing = set()   # names answered 404
        self.cut_once = set()  # names whose first transfer breaks off
        self.speech_delay_s = 0.0
        self.requests = []
        self._lock = threading.Lock()
        self._servers = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki().server_cert, pki().server_key)
        self.https_url = "https://127.0.0.1:%d" % self._serve(context)
        self.http_url = "http://127.0.0.1:%d" % self._serve(None)

    def _serve(self, context):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        server.daemon_threads = True
        server.service = self
        if context is not None:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        self._servers.append(server)
        return server.server_address[1]

    def record(self, method, path, body, headers):
        with self._lock:
            self.requests.append((method, path, body, headers))

    def paths(self, method="GET", prefix="/car/audio/"):
        with self._lock:
            return [p for m, p, _, _ in self.requests if m == method and p.startswith(prefix)]

    def posts(self):
        with self._lock:
            return [(b, h) for m, _, b, h in self.requests if m == "POST"]

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
