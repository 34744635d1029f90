"""The fake device API: /device/getConfig over TLS on 127.0.0.1, answering a
body the test sets and recording requests and TLS handshakes."""

import http.server
import json
import ssl
import threading
import urllib.parse

from pki import pki
from util import free_port


class _CloudServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, cloud, context):
        self.cloud = cloud
        self.tls_context = context
        super().__init__(("127.0.0.1", 0), _CloudHandler)

    def get_request(self):
        # The TLS handshake is done here rather than on accept so that a client
        # that refuses the certificate is still counted as an attempt.
        sock, addr = self.socket.accept()
        self.cloud._note("handshakes")
        tls = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        tls.settimeout(5)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            self.cloud._note("handshake_failures")
            tls.close()
            raise OSError(f"TLS handshake failed: {e}")
        return tls, addr


class _CloudHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        cloud = self.server.cloud
        cloud._record(self.path)
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/device/getConfig":
            return self._reply(404, b'{"code":404,"message":"not found"}')
        self._reply(200, cloud._body_bytes())

    def _reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass  # the tests look at cloud.requests, not at stderr


class FakeCloud:
    """The device API over TLS on 127.0.0.1. `body` is what getConfig answers:
    a dict or list (sent as JSON) or str/bytes (sent as they are, e.g. not JSON).
    untrusted=True serves a certificate from a CA the agent does not know."""

    def __init__(self, body=None, untrusted=False):
        self.body = body if body is not None else self.config(["127.0.0.1"])
        self.requests = []
        self.handshakes = 0
        self.handshake_failures = 0
        self._lock = threading.Lock()
        keys = pki()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if untrusted:
            context.load_cert_chain(keys.other_server_cert, keys.other_server_key)
        else:
            context.load_cert_chain(keys.server_cert, keys.server_key)
        self._server = _CloudServer(self, context)
        self.port = self._server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    @staticmethod
    def config(brokers, code=200, video_url="https://video.test/?dev=01", language=None, message=None):
        """A getConfig answer naming the brokers (and optionally the region language)."""
        doc = {"code": code, "data": {"mqtt": list(brokers), "videoUrlForDevice": video_url}}
        if message is not None:
            doc["message"] = message
        if language is not None:
            doc["data"]["moreInfo"] = {"language": language}
        return doc

    def _body_bytes(self):
        body = self.body
        if isinstance(body, bytes):
            return body
        if isinstance(body, str):
            return body.encode()
        return json.dumps(body).encode()

    def _record(self, path):
        with self._lock:
            self.requests.append(path)

    def _note(self, counter):
        with self._lock:
            setattr(self, counter, getattr(self, counter) + 1)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


def closed_port_url():
    """An https URL on a loopback port nobody listens on (an unreachable cloud)."""
    return f"https://127.0.0.1:{free_port()}"
