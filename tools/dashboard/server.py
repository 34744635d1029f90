#!/usr/bin/python3
"""Dashboard of the simulated vehicle, a development and demo tool (not part
of the agent): follows the simulated board's trace file and the broker and
serves a page that shows them live; the page may change the board's inputs
and the converter's voltages, which the simulator re-reads from their files.

    tools/dashboard/server.py --trace FILE --inputs FILE --adc FILE \
        [--broker-port N --mqtt-user U --mqtt-password P] [--model CODE] [--port N]

Standard library plus paho-mqtt (python3-paho-mqtt); the page needs no build
step. Events reach the page as server-sent events on /events.
"""

import argparse
import json
import os
import queue
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC = os.path.join(HERE, "static")
TRACE_POLL_S = 0.01      # the page should show a pin change well within 200 ms
RECENT_MESSAGES = 50     # MQTT messages kept for a page that connects later
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}


def monotonic_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


class Hub:
    """The dashboard's state and the queues of the connected pages."""

    def __init__(self, model):
        self.lock = threading.Lock()
        self.clients = []
        self.pins = {}        # pin -> {"mode", "op", "value", "t_us", "range"}
        self.messages = []    # recent MQTT messages
        self.heartbeats = 0
        self.inputs = {}      # pin -> level written by the page
        self.adc = {}         # channel -> volts
        self.model = model

    def snapshot(self):
        with self.lock:
            return {"kind": "state", "model": self.model, "pins": {str(k): v for k, v in self.pins.items()},
                    "messages": list(self.messages), "heartbeats": self.heartbeats,
                    "inputs": {str(k): v for k, v in self.inputs.items()},
                    "adc": {str(k): v for k, v in self.adc.items()}, "now_us": monotonic_us()}

    def subscribe(self):
        q = queue.Queue()
        with self.lock:
            self.clients.append(q)
        return q

    def unsubscribe(self, q):
        with self.lock:
            if q in self.clients:
                self.clients.remove(q)

    def publish(self, event):
        text = json.dumps(event)
        with self.lock:
            for q in self.clients:
                q.put(text)

    def board_event(self, event):
        """One trace line. Only changes go to the pages: the input poll reads
        a pin every 5 ms and drive loops repeat their last write."""
        op, pin, value = event.get("op"), event.get("pin"), event.get("value")
        with self.lock:
            state = self.pins.setdefault(pin, {"mode": None, "op": None, "value": None, "t_us": 0, "range": None})
            if op == "pinMode":
                state["mode"] = value
            elif op in ("pwmSetRange", "softPwmCreate"):
                state["range"] = value
            elif op in ("digitalWrite", "pwmWrite", "softPwmWrite", "digitalRead"):
                if state["op"] == op and state["value"] == value:
                    return
                state["op"], state["value"] = op, value
            else:
                return
            state["t_us"] = event.get("t_us", 0)
            update = {"kind": "pin", "pin": pin, **state}
        self.publish(update)

    def mqtt_event(self, topic, payload):
        direction = "in" if topic.startswith(("app2dev/", "ser2dev/")) else "out"
        text = payload.decode("utf-8", "replace")
        heartbeat = False
        try:
            body = json.loads(text)
            heartbeat = isinstance(body, dict) and body.get("head", {}).get("message_type") == 1
        except (ValueError, AttributeError):
            pass
        message = {"kind": "mqtt", "dir": direction, "topic": topic, "payload": text[:400],
                   "heartbeat": heartbeat, "t_us": monotonic_us()}
        with self.lock:
            self.messages = (self.messages + [message])[-RECENT_MESSAGES:]
            if heartbeat:
                self.heartbeats += 1
            message["heartbeats"] = self.heartbeats
        self.publish(message)


def write_levels(path, levels, fmt):
    """Rewrites a "KEY VALUE" file at once (the simulator re-reads it when it changes)."""
    tmp = path + ".dashboard.tmp"
    with open(tmp, "w") as f:
        f.write("".join(fmt(k, v) + "\n" for k, v in sorted(levels.items())))
    os.replace(tmp, path)


def set_level(hub, kind, key, value, path, fmt):
    """One input level or channel voltage from the page: kept, written for the
    simulator, and sent to every page (kind: "inputs" or "adc")."""
    with hub.lock:
        levels = getattr(hub, kind)
        levels[key] = value
        levels = dict(levels)
    write_levels(path, levels, fmt)
    hub.publish({"kind": kind, kind: {str(k): v for k, v in levels.items()}})


def read_levels(path, convert):
    levels = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    levels[int(parts[0])] = convert(parts[1])
    except (OSError, ValueError):
        pass
    return levels


def follow_trace(path, hub, stop):
    """Reads the trace file as it grows (it may not exist yet)."""
    handle = None
    pending = b""
    while not stop.is_set():
        if handle is None:
            try:
                handle = open(path, "rb")
            except OSError:
                stop.wait(0.1)
                continue
        chunk = handle.read()
        if not chunk:
            stop.wait(TRACE_POLL_S)
            continue
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            try:
                hub.board_event(json.loads(line))
            except ValueError:
                continue


def follow_broker(args, hub):
    import paho.mqtt.client as mqtt  # Debian's python3-paho-mqtt
    client = mqtt.Client(client_id=f"dashboard-{os.getpid()}")
    if args.mqtt_user:
        client.username_pw_set(args.mqtt_user, args.mqtt_password)
    client.on_connect = lambda c, userdata, flags, rc: c.subscribe("#")
    client.on_message = lambda c, userdata, msg: hub.mqtt_event(msg.topic, msg.payload)
    client.connect_async(args.broker_host, args.broker_port)
    client.loop_start()
    return client


def make_handler(args, hub):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # quiet: the terminal shows the demo
            pass

        def send_body(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/events":
                return self.stream_events()
            if self.path == "/api/state":
                return self.send_body(200, json.dumps(hub.snapshot()).encode(), "application/json")
            name = "index.html" if self.path == "/" else self.path.lstrip("/").split("?")[0]
            path = os.path.normpath(os.path.join(STATIC, name))
            if not path.startswith(STATIC + os.sep) or not os.path.isfile(path):
                return self.send_body(404, b"not found\n", "text/plain")
            with open(path, "rb") as f:
                body = f.read()
            self.send_body(200, body, CONTENT_TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            try:
                request = json.loads(self.rfile.read(length) or b"{}")
                if self.path == "/api/input":
                    pin, level = int(request["pin"]), int(request["value"])
                    if level not in (0, 1) or not 0 <= pin < 64:
                        raise ValueError("pin 0..63, value 0 or 1")
                    set_level(hub, "inputs", pin, level, args.inputs, lambda k, v: f"{k} {v}")
                elif self.path == "/api/adc":
                    channel, volts = int(request["channel"]), float(request["volts"])
                    if not 0 <= channel <= 3 or not -0.3 <= volts <= 6.144:
                        raise ValueError("channel 0..3, volts within the converter's range")
                    set_level(hub, "adc", channel, volts, args.adc, lambda k, v: f"{k} {v:g}")
                else:
                    return self.send_body(404, b"not found\n", "text/plain")
            except (KeyError, ValueError, TypeError) as e:
                return self.send_body(400, f"{e}\n".encode(), "text/plain")
            self.send_body(204, b"", "text/plain")

        def stream_events(self):
            q = hub.subscribe()
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(f"data: {json.dumps(hub.snapshot())}\n\n".encode())
                self.wfile.flush()
                while True:
                    try:
                        text = q.get(timeout=5)
                        self.wfile.write(f"data: {text}\n\n".encode())
                    except queue.Empty:
                        self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass
            finally:
                hub.unsubscribe(q)
                self.close_connection = True

    return Handler


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trace", required=True, help="the simulated board's trace (board_trace)")
    parser.add_argument("--inputs", required=True, help="the simulated board's inputs file (board_inputs)")
    parser.add_argument("--adc", required=True, help="the simulated converter's file (board_adc)")
    parser.add_argument("--broker-host", default="127.0.0.1")
    parser.add_argument("--broker-port", type=int, default=0, help="MQTT broker port (0: no broker)")
    parser.add_argument("--mqtt-user", default="")
    parser.add_argument("--mqtt-password", default="")
    parser.add_argument("--model", default="", help="model code, for the pins' names")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="HTTP port (0: a free one)")
    args = parser.parse_args(argv)

    hub = Hub(args.model)
    hub.inputs = read_levels(args.inputs, int)
    hub.adc = read_levels(args.adc, float)
    stop = threading.Event()
    threading.Thread(target=follow_trace, args=(args.trace, hub, stop), daemon=True).start()
    client = follow_broker(args, hub) if args.broker_port else None
    server = ThreadingHTTPServer((args.host, args.port), make_handler(args, hub))
    server.daemon_threads = True
    print(f"dashboard: http://{args.host}:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        if client is not None:
            client.loop_stop()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
