#!/usr/bin/env python3
"""Scenario harness: runs the real vehicle-agent binary against a real
mosquitto broker, a fake HTTPS device API and the simulated board, all on
loopback and inside a temporary board tree.

The pieces:
  Pki        a throw-away CA with a server certificate for 127.0.0.1/localhost,
             and an unrelated CA with its own server certificate (untrusted cloud)
  Broker     mosquitto on a free loopback port with a password file; its log
             tells when the agent has subscribed
  FakeCloud  the device API (/device/getConfig) over TLS, answering a body the
             test sets and recording requests and TLS handshakes
  Agent      a board tree (device number file, sockets, logs), a configuration
             file, and the running binary with the fake system programs on PATH
  App        an MQTT client that publishes as the phone App does

Run as a program it offers `demo` (used by scripts/demo): a short drive on the
simulated board with the pin writes printed in readable form.
"""

import argparse
import atexit
import glob
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

try:
    import paho.mqtt.client as mqtt
except ImportError:
    # A python3 from pyenv or a venv does not see Debian's python3-paho-mqtt;
    # the package is pure Python, so its dist-packages directory serves any 3.x.
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VA_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
AGENT_BIN = os.environ.get("VA_AGENT_BIN") or os.path.join(SOURCE_DIR, "build", "vehicle-agent")
FAKES_DIR = os.environ.get("VA_FAKES_DIR") or os.path.join(SOURCE_DIR, "tests", "fakes")

# Log lines the tests wait for.
LOG_WORKERS_STARTED = "steering_pthread"  # logged once the watchdog thread runs
LOG_CLOUD_FAILED = "请求mqtt服务器和video数据失败"
LOG_IPC_INVALID_JSON = "IPC 收到无效 JSON"
EXIT_CLOUD_FAILED = 250  # start-up step "mqtt_video" failed (-6 as an exit status)


# ---------------------------------------------------------------------------
# Small helpers

def monotonic_us():
    """CLOCK_MONOTONIC in microseconds: the clock of the board trace's t_us."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def sleep_until_us(deadline_us):
    """Sleeps until CLOCK_MONOTONIC reaches deadline_us (returns at once if past)."""
    remaining = (deadline_us - monotonic_us()) / 1e6
    if remaining > 0:
        time.sleep(remaining)


def wait_for(predicate, timeout_s, what, interval_s=0.01):
    """Polls predicate until it returns something truthy and returns that;
    raises TimeoutError naming `what` when the deadline passes."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout_s:g} s waiting for {what}")
        time.sleep(interval_s)


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def envelope(message_type, body=None, *, with_body=True):
    """The command envelope as JSON text; with_body=False leaves "body" out."""
    doc = {"head": {"message_type": message_type}}
    if with_body:
        doc["body"] = {} if body is None else body
    return json.dumps(doc, separators=(",", ":"))


def drive_command(mode, val, type_=1):
    """A message-3 drive command as the App sends it (mode 1 forward, 2 back, 3 left, 4 right)."""
    return envelope(3, {"pwm_ctrl": {"type": type_, "mode": mode, "val": val}, "pin_setctrl": {}})


def device_number_for(model_code, serial=1):
    """A 14-character device number whose characters 3..6 are the model code."""
    return f"01{model_code}{serial:08d}"


def _run(argv, cwd=None):
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


_scratch_dirs = []


def scratch_dir(prefix):
    """A temporary directory under /tmp removed when the process ends.
    Kept short: the agent's Unix socket lives below it (paths max 107 bytes)."""
    path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    _scratch_dirs.append(path)
    return path


@atexit.register
def _remove_scratch_dirs():
    for path in _scratch_dirs:
        shutil.rmtree(path, ignore_errors=True)


# ---------------------------------------------------------------------------
# Certificates

class Pki:
    """Test certificates made with the openssl CLI, once per process (see pki())."""

    SERVER_EXTENSIONS = (
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
    )

    def __init__(self, directory):
        self.directory = directory
        with open(os.path.join(directory, "server.ext"), "w") as f:
            f.write(self.SERVER_EXTENSIONS)
        self.ca_cert = self._make_ca("ca", "vehicle-agent test CA")
        self.server_cert, self.server_key = self._make_server("server", "ca")
        # An unrelated CA and a server certificate it signed: valid for the
        # right names, but not trusted by an agent given ca_cert.
        self._make_ca("other-ca", "unrelated test CA")
        self.other_server_cert, self.other_server_key = self._make_server("other-server", "other-ca")

    def _path(self, name):
        return os.path.join(self.directory, name)

    def _make_ca(self, name, common_name):
        _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", self._path(name + ".key"), "-out", self._path(name + ".pem"),
              "-days", "30", "-subj", "/CN=" + common_name,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        return self._path(name + ".pem")

    def _make_server(self, name, ca):
        key, csr, cert = self._path(name + ".key"), self._path(name + ".csr"), self._path(name + ".pem")
        _run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
        _run(["openssl", "x509", "-req", "-in", csr, "-CA", self._path(ca + ".pem"),
              "-CAkey", self._path(ca + ".key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
              "-days", "30", "-extfile", self._path("server.ext"), "-out", cert])
        return cert, key


_pki = None


def pki():
    global _pki
    if _pki is None:
        _pki = Pki(scratch_dir("va-pki-"))
    return _pki


# ---------------------------------------------------------------------------
# MQTT broker

class Broker:
    """A real mosquitto on a free loopback port, with password authentication.

    It listens on 127.0.0.1 and, when the machine has it, ::1, so that the host
    name "localhost" reaches it whichever address the resolver returns first.
    """

    AGENT_USER = ("vehicle-agent", "agent-secret")
    APP_USER = ("app", "app-secret")

    def __init__(self):
        self.directory = scratch_dir("va-mqtt-")
        self.port = None
        self.process = None
        self.log_path = os.path.join(self.directory, "mosquitto.log")

    def start(self):
        passwd = os.path.join(self.directory, "passwd")
        _run(["mosquitto_passwd", "-b", "-c", passwd, *self.AGENT_USER])
        _run(["mosquitto_passwd", "-b", passwd, *self.APP_USER])
        # A port picked by free_port() can be taken before mosquitto binds it.
        for _ in range(5):
            self.port = free_port()
            if self._try_start(passwd):
                return self
        raise RuntimeError("mosquitto did not start: " + self._log_tail())

    def _try_start(self, passwd):
        conf = os.path.join(self.directory, "mosquitto.conf")
        listeners = [f"listener {self.port} 127.0.0.1"]
        if ipv6_loopback_available():
            listeners.append(f"listener {self.port} ::1")
        with open(conf, "w") as f:
            f.write("\n".join([
                "user root",  # as root, mosquitto would otherwise switch to a user that cannot read the files here
                "per_listener_settings false",
                "allow_anonymous false",
                f"password_file {passwd}",
                "persistence false",
                f"log_dest file {self.log_path}",
                "log_type error", "log_type warning", "log_type notice", "log_type information",
                "log_type subscribe",
                "log_timestamp false",
                *listeners, ""]))
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_for(lambda: self._accepting() or self.process.poll() is not None, 10, "mosquitto to listen")
        except TimeoutError:
            self.stop()
            return False
        if self.process.poll() is not None:
            self.process = None
            return False
        return True

    def _accepting(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def _log_tail(self, lines=20):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no broker log)"

    def log_lines(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def subscribers(self, topic):
        """Client ids that subscribed to topic (mosquitto logs "<client id> <qos> <topic>")."""
        ids = []
        for line in self.log_lines():
            parts = line.split(" ")
            if len(parts) == 3 and parts[2] == topic and parts[1].isdigit():
                ids.append(parts[0])
        return ids

    def wait_subscribed(self, topic, count=1, timeout_s=20):
        """Waits until `count` subscriptions to topic were made; returns the client ids."""
        return wait_for(lambda: (len(self.subscribers(topic)) >= count) and self.subscribers(topic),
                        timeout_s, f"{count} subscription(s) to {topic} on the broker")


class App:
    """An MQTT client publishing as the phone App does (MQTT 5, QoS 1 to the broker)."""

    def __init__(self, broker, host="127.0.0.1", client_id=None):
        self.client = mqtt.Client(client_id=client_id or f"app-{os.getpid()}-{id(self):x}",
                                  protocol=mqtt.MQTTv5)
        self.client.username_pw_set(*Broker.APP_USER)
        connected = threading.Event()
        self.client.on_connect = lambda client, userdata, flags, rc, props=None: connected.set()
        self.client.connect(host, broker.port, keepalive=60)
        self.client.loop_start()
        if not connected.wait(10):
            self.close()
            raise RuntimeError("App client could not connect to the broker")

    def publish(self, topic, payload, qos=1):
        """Publishes and returns the CLOCK_MONOTONIC µs taken just before handing it over."""
        t_us = monotonic_us()
        info = self.client.publish(topic, payload, qos=qos)
        info.wait_for_publish(10)
        return t_us

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Subscriber:
    """A plain MQTT client that records when each message arrives (CLOCK_MONOTONIC µs)."""

    def __init__(self, broker, topic):
        self.arrivals = []
        self._lock = threading.Lock()
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"watch-{os.getpid()}-{id(self):x}", protocol=mqtt.MQTTv5)
        self.client.username_pw_set(*Broker.APP_USER)
        self.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(topic, qos=0)
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", broker.port, keepalive=60)
        self.client.loop_start()
        if not subscribed.wait(10):
            self.close()
            raise RuntimeError("subscriber could not subscribe")

    def _on_message(self, client, userdata, message):
        t_us = monotonic_us()
        with self._lock:
            self.arrivals.append((t_us, message.payload))

    def received(self):
        with self._lock:
            return list(self.arrivals)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# ---------------------------------------------------------------------------
# Fake device API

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


# ---------------------------------------------------------------------------
# The agent

class Agent:
    """One run of the real binary in its own board tree.

    Board files live under root (root_dir): the device number file, the log
    directory and the IPC socket. The simulated board writes its trace to
    trace_path; fake system programs record their argv in fake_log_path.
    """

    MASTER = "home/orangepi/car/master"

    def __init__(self, *, api_base_url, model="0101", number=None, broker_port=1883,
                 default_broker="127.0.0.1", settings=None, binary=None, device_file_content=None):
        self.binary = os.path.abspath(binary or AGENT_BIN)  # the agent runs with cwd = root
        self.root = scratch_dir("va-")
        self.number = number or device_number_for(model)
        self.master_dir = os.path.join(self.root, self.MASTER)
        self.device_file = os.path.join(self.master_dir, "Deviceld.txt")
        self.backup_dir = os.path.join(self.master_dir, "deviceback")
        self.log_dir = os.path.join(self.master_dir, "log")
        self.socket_path = os.path.join(self.root, "tmp", "device_msg.sock")
        self.trace_path = os.path.join(self.root, "board-trace.jsonl")
        self.inputs_path = os.path.join(self.root, "board-inputs.txt")
        self.fake_log_path = os.path.join(self.root, "fake-calls.log")
        self.stdout_path = os.path.join(self.root, "agent.stdout")
        self.stderr_path = os.path.join(self.root, "agent.stderr")
        self.config_path = os.path.join(self.root, "agent.ini")
        self.settings = {
            "root_dir": self.root,
            "board_io": "sim",
            "board_trace": self.trace_path,
            "board_inputs": self.inputs_path,
            "api_base_url": api_base_url,
            "ca_file": pki().ca_cert,
            "default_broker": default_broker,
            "default_video_url": "https://video.test/?dev=",
            "mqtt_port": str(broker_port),
            "mqtt_username": Broker.AGENT_USER[0],
            "mqtt_password": Broker.AGENT_USER[1],
            "skip_startup_waits": "true",
        }
        self.settings.update(settings or {})
        self.device_file_content = device_file_content if device_file_content is not None else self.number + "\n"
        self.process = None
        self._trace = []
        self._trace_offset = 0

    # topics of this device
    @property
    def app2dev(self):
        return "app2dev/" + self.number

    @property
    def ser2dev(self):
        return "ser2dev/" + self.number

    def _write_board_tree(self):
        os.makedirs(self.master_dir, exist_ok=True)
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        with open(self.device_file, "w") as f:
            f.write(self.device_file_content)
        with open(self.inputs_path, "w") as f:
            f.write("")
        with open(self.config_path, "w") as f:
            for key, value in self.settings.items():
                f.write(f"{key} = {value}\n")

    def start(self):
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"agent binary {self.binary} is missing (build it, or set VA_AGENT_BIN)")
        self._write_board_tree()
        env = dict(os.environ)
        env["PATH"] = FAKES_DIR + os.pathsep + env.get("PATH", "")
        env["FAKE_LOG"] = self.fake_log_path
        env.pop("VEHICLE_AGENT_CONFIG", None)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([self.binary, "--config", self.config_path], env=env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            cwd=self.root, start_new_session=True)
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Kills the agent (it has no orderly shutdown) with everything it started."""
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()

    def wait_exit(self, timeout_s=30):
        """Waits for the agent to end by itself and returns its exit status."""
        try:
            return self.process.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"agent still running after {timeout_s} s\n{self.diagnostics()}")

    # --- observation ---------------------------------------------------------

    def stderr_text(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self):
        """Lines of every dated log file, oldest file first."""
        lines = []
        for path in sorted(glob.glob(os.path.join(self.log_dir, "log_*.log"))):
            with open(path, errors="replace") as f:
                lines.extend(f.read().splitlines())
        return lines

    def log_count(self, text):
        return sum(1 for line in self.log_lines() if text in line)

    def diagnostics(self, lines=25):
        state = "running" if self.running() else f"exited with {self.process.returncode}"
        log = "\n".join(self.log_lines()[-lines:])
        err = "\n".join(self.stderr_text().splitlines()[-lines:])
        return f"agent {state}\n--- log tail ---\n{log}\n--- stderr tail ---\n{err}"

    def wait_log(self, text, count=1, timeout_s=20):
        """Waits until `text` appears in `count` log lines; fails early if the agent died."""
        def seen():
            if self.log_count(text) >= count:
                return True
            if not self.running():
                raise AssertionError(f"agent ended while waiting for log line {text!r}\n{self.diagnostics()}")
            return False
        try:
            wait_for(seen, timeout_s, f"log line {text!r}")
        except TimeoutError as e:
            raise TimeoutError(f"{e}\n{self.diagnostics()}") from None

    def trace(self):
        """Board operations so far: dicts with t_us, op, pin, value (in order)."""
        try:
            with open(self.trace_path, "rb") as f:
                f.seek(self._trace_offset)
                chunk = f.read()
        except OSError:
            return list(self._trace)
        end = chunk.rfind(b"\n") + 1  # a line still being written waits for the next call
        for line in chunk[:end].splitlines():
            if line.strip():
                self._trace.append(json.loads(line))
        self._trace_offset += end
        return list(self._trace)

    def pwm_writes(self, pin=None, value=None, since_us=None):
        return [e for e in self.trace()
                if e["op"] == "pwmWrite" and (pin is None or e["pin"] == pin)
                and (value is None or e["value"] == value) and (since_us is None or e["t_us"] >= since_us)]

    def wait_pwm_write(self, pin, value, since_us, timeout_s=5):
        """The first pwmWrite of value to pin at or after since_us (waits for it)."""
        def found():
            writes = self.pwm_writes(pin, value, since_us)
            if writes:
                return writes[0]
            if not self.running():
                raise AssertionError(f"agent ended waiting for pwmWrite {pin}={value}\n{self.diagnostics()}")
            return None
        try:
            return wait_for(found, timeout_s, f"pwmWrite of {value} to pin {pin}")
        except TimeoutError as e:
            raise TimeoutError(f"{e}\n{self.diagnostics()}") from None

    def fake_calls(self):
        """argv lists recorded by the fake system programs (program name first)."""
        try:
            with open(self.fake_log_path, errors="replace") as f:
                return [line.rstrip("\n").split("\x1f") for line in f if line.strip()]
        except OSError:
            return []

    # --- local command socket ------------------------------------------------

    def send_ipc(self, payload):
        """One command over the local socket: connect, write, close."""
        data = payload.encode() if isinstance(payload, str) else payload
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            s.sendall(data)

    # --- process statistics (benchmark) --------------------------------------

    def cpu_ticks(self):
        """utime + stime of the agent in clock ticks, from /proc/<pid>/stat."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # fields 14 and 15 of the full line

    def peak_rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return None


# ---------------------------------------------------------------------------
# Test case base

class ScenarioCase(unittest.TestCase):
    """One broker per test class; a cloud and an agent per test, all torn down."""

    broker = None

    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    _serial = 0

    def start_cloud(self, body=None, untrusted=False):
        cloud = FakeCloud(body, untrusted=untrusted)
        self.addCleanup(cloud.stop)
        return cloud

    def start_agent(self, cloud_url, model="0101", **kwargs):
        """Starts the agent with a device number of its own, so that topics
        never carry over from an earlier test."""
        ScenarioCase._serial += 1
        number = kwargs.pop("number", None) or device_number_for(model, os.getpid() % 10000 * 1000
                                                                  + ScenarioCase._serial)
        agent = Agent(api_base_url=cloud_url, number=number, broker_port=self.broker.port, **kwargs)
        self.addCleanup(agent.stop)
        agent.start()
        return agent

    def start_connected_agent(self, brokers=("127.0.0.1",), **kwargs):
        """An agent whose cloud names `brokers`, once it has subscribed on each."""
        cloud = self.start_cloud(FakeCloud.config(list(brokers)))
        agent = self.start_agent(cloud.url, **kwargs)
        self.broker.wait_subscribed(agent.app2dev, count=len(brokers))
        return agent

    def app(self):
        app = App(self.broker)
        self.addCleanup(app.close)
        return app

    def assert_stop_sequence(self, agent, after_us, timeout_s=3):
        """Waits for the stop after after_us (75 to pin 21, then 75 to pin 2)
        and returns the time of the pin-21 write."""
        stop = agent.wait_pwm_write(21, 75, after_us, timeout_s)
        later = wait_for(lambda: [e for e in agent.pwm_writes(since_us=stop["t_us"]) if e != stop],
                         2, "the pwmWrite after the throttle stop")
        self.assertEqual((later[0]["pin"], later[0]["value"]), (2, 75),
                         "the stop writes neutral to pin 21, then to pin 2")
        return stop["t_us"]


# ---------------------------------------------------------------------------
# Demo: a short drive on the simulated board, printed in readable form

def _pin_names(model_code):
    # Pin 21 carries the throttle (or left channel), pin 2 the steering (or right channel).
    if model_code.startswith("01"):
        return {21: "throttle", 2: "steering"}
    return {21: "left channel", 2: "right channel"}


def _describe(event, names, ranges):
    pin, value = event["pin"], event["value"]
    if event["op"] == "pwmWrite":
        pulse_ms = value * 20.0 / ranges.get(pin, 1000)  # one 20 ms frame spans the range
        text = f"pin {pin} {names.get(pin, 'pwm')} {value} counts = {pulse_ms:.2f} ms pulse"
        return text + (", neutral" if value == 75 and ranges.get(pin, 1000) == 1000 else "")
    if event["op"] == "digitalWrite":
        return f"pin {pin} digital {'high' if value else 'low'}"
    return f"pin {pin} soft PWM duty {value}"


def describe_trace(events, first_command_us, last_command_us, model_code):
    """Readable lines for the board operations from the first command on.
    Writes 300 ms or more after the last command belong to the stop; repeats
    of one write, and runs of digital writes of one level, share a line."""
    names = _pin_names(model_code)
    ranges = {e["pin"]: e["value"] for e in events if e["op"] == "pwmSetRange"}
    stop_from_us = last_command_us + 300_000
    groups = []  # [first event, repeat count, pins of a digital run]
    for e in events:
        if e["t_us"] < first_command_us or e["op"] not in ("pwmWrite", "digitalWrite", "softPwmWrite"):
            continue
        last = groups[-1][0] if groups else None
        same_phase = last is not None and (last["t_us"] >= stop_from_us) == (e["t_us"] >= stop_from_us)
        if same_phase and (last["op"], last["pin"], last["value"]) == (e["op"], e["pin"], e["value"]):
            groups[-1][1] += 1
        elif same_phase and e["op"] == last["op"] == "digitalWrite" and e["value"] == last["value"]:
            groups[-1][2].append(e["pin"])
        else:
            groups.append([e, 0, [e["pin"]]])
    lines = []
    for e, repeats, pins in groups:
        t_ms = (e["t_us"] - first_command_us) / 1000
        if len(pins) > 1:
            text = f"pins {', '.join(map(str, pins))} digital {'high' if e['value'] else 'low'}"
        else:
            text = _describe(e, names, ranges)
        if repeats:
            text += f" (x{repeats + 1}, once per command)"
        if e["t_us"] >= stop_from_us:
            silence_ms = (e["t_us"] - last_command_us) / 1000
            text = f"stop: {text}" + (f"  [{silence_ms:.0f} ms after the last command]" if not lines or
                                      not lines[-1].split("ms  ", 1)[1].startswith("stop:") else "")
        lines.append(f"{t_ms:8.1f} ms  {text}")
    return lines


def run_demo(model_code, binary):
    broker = Broker().start()
    cloud = FakeCloud(FakeCloud.config(["127.0.0.1"]))
    agent = Agent(api_base_url=cloud.url, model=model_code, broker_port=broker.port, binary=binary)
    app = None
    try:
        print(f"demo: mosquitto on 127.0.0.1:{broker.port}, fake device API on {cloud.url}")
        print(f"demo: agent for model {model_code}, device number {agent.number}, board tree {agent.root}")
        agent.start()
        broker.wait_subscribed(agent.app2dev, timeout_s=30)
        app = App(broker)
        # The App repeats the stick position every 100 ms while it is held.
        sequence = [("forward, val 100", drive_command(1, 100))] * 8 + \
                   [("steer left, val 80", drive_command(3, 80))] * 5
        print(f"demo: the App publishes on {agent.app2dev} every 100 ms:")
        first_us = last_us = None
        for i, (label, payload) in enumerate(sequence):
            last_us = app.publish(agent.app2dev, payload)
            first_us = first_us or last_us
            if i == 0 or sequence[i - 1][0] != label:
                print(f"  {(last_us - first_us) / 1000:8.1f} ms  App: {label}  {payload}")
            sleep_until_us(first_us + (i + 1) * 100_000)
        print(f"  {(last_us - first_us) / 1000:8.1f} ms  App: last command, then silence")
        try:  # the stop comes about 500 ms into the silence, whatever the model writes
            wait_for(lambda: any(e["t_us"] >= last_us + 300_000 for e in agent.trace()), 3, "the stop")
            time.sleep(0.1)  # the rest of the stop sequence
        except TimeoutError:
            print("demo: no pin operation after the last command (this model writes none on stop)")
        print("demo: pin operations of the simulated board from the first command on:")
        for line in describe_trace(agent.trace(), first_us, last_us, model_code):
            print("  " + line)
        return 0
    except Exception as e:
        print(f"demo failed: {e}", file=sys.stderr)
        return 1
    finally:
        if app:
            app.close()
        agent.stop()
        cloud.stop()
        broker.stop()
        print("demo: broker, fake device API and agent stopped")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="drive the simulated board through MQTT and print the pin writes")
    demo.add_argument("--model", default="0101", help="four-digit model code (default 0101)")
    demo.add_argument("--agent", default=AGENT_BIN, help="path of the vehicle-agent binary")
    args = parser.parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)  # keep the order of lines when piped
    if len(args.model) != 4 or not args.model.isdigit():
        parser.error("--model takes a four-digit model code such as 0101")
    # SIGTERM from the calling script ends the demo through the finally blocks.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    return run_demo(args.model, args.agent)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
