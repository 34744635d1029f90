#!/usr/bin/env python3
"""A stand-in for the cloud's stream page: an HTTPS server on 127.0.0.1 that
answers every GET with a small HTML page and counts the loads per path (the
query included). After each load it rewrites COUNTS as JSON {path: loads}, so a
test sees a reload as a growing number. The chosen port is written to
PORT_FILE once the server listens.

Usage: stream_page.py CERT KEY PORT_FILE COUNTS
"""

import http.server
import json
import os
import ssl
import sys
import threading


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/favicon.ico":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        server = self.server
        with server.lock:
            server.counts[self.path] = server.counts.get(self.path, 0) + 1
            loads = server.counts[self.path]
            tmp = server.counts_path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(server.counts, f)
            os.replace(tmp, server.counts_path)
        body = (f"<html><head><title>stream {self.path}</title></head>"
                f"<body style='background:#134;color:#fff;font:32px sans-serif'>"
                f"<h1>vehicle stream page</h1><p>{self.path}</p><p>load {loads}</p></body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def main():
    cert, key, port_file, counts = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.counts = {}
    server.counts_path = counts
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
