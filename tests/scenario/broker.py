"""The MQTT side of a scenario: a real mosquitto with password
authentication, the App that publishes commands, and a plain subscriber that
timestamps arrivals (the floor the agent's latency is compared with)."""

import os
import socket
import subprocess
import sys
import threading

try:
    import paho.mqtt.client as mqtt
except ImportError:
    # A python3 from pyenv or a venv does not see Debian's python3-paho-mqtt;
    # the package is pure Python, so its dist-packages directory serves any 3.x.
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

from util import free_port, ipv6_loopback_available, run_checked, scratch_dir
from waits import monotonic_us, wait_for


class Broker:
    """A real mosquitto on a free loopback port, with password authentication.

    It listens on 127.0.0.1 and, when the machine has it, ::1, so that the host
    name "localhost" reaches it whichever address the resolver returns first.
    A second broker of a pool listens on another loopback address (127.0.0.2)
    at the port of the first: the agent uses one port for every broker host.
    """

    AGENT_USER = ("vehicle-agent", "agent-secret")
    APP_USER = ("app", "app-secret")

    def __init__(self, address="127.0.0.1", tls=None):
        self.address = address
        # With tls, a dict of cert, key (the broker's) and optionally ca and
        # require_certificate, a second listener speaks TLS on tls_port; the
        # plain one stays for the App and the test's own clients.
        self.tls = tls
        self.tls_port = None
        self.directory = scratch_dir("va-mqtt-")
        self.port = None
        self.process = None
        self.log_path = os.path.join(self.directory, "mosquitto.log")

    def start(self, port=None):
        """Starts on `port` when given (beside a broker at another address), else on a free one."""
        passwd = os.path.join(self.directory, "passwd")
        run_checked(["mosquitto_passwd", "-b", "-c", passwd, *self.AGENT_USER])
        run_checked(["mosquitto_passwd", "-b", passwd, *self.APP_USER])
        # A port picked by free_port() can be taken before mosquitto binds it.
        for _ in range(1 if port else 5):
            self.port = port or free_port()
            if self._try_start(passwd):
                return self
        raise RuntimeError("mosquitto did not start: " + self._log_tail())

    def _try_start(self, passwd):
        conf = os.path.join(self.directory, "mosquitto.conf")
        listeners = [f"listener {self.port} {self.address}"]
        if self.address == "127.0.0.1" and ipv6_loopback_available():
            listeners.append(f"listener {self.port} ::1")
        if self.tls:
            listeners += self._tls_listeners()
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

    def _tls_listeners(self):
        """The TLS listener, on 127.0.0.1 and ::1 alike (so "localhost" reaches it)."""
        self.tls_port = free_port()
        addresses = ["127.0.0.1"] + (["::1"] if ipv6_loopback_available() else [])
        settings = [f"certfile {self.tls['cert']}", f"keyfile {self.tls['key']}", "tls_version tlsv1.2"]
        if self.tls.get("ca"):
            settings.append(f"cafile {self.tls['ca']}")
        if self.tls.get("require_certificate"):
            settings.append("require_certificate true")
        lines = []
        for address in addresses:
            lines += [f"listener {self.tls_port} {address}", *settings]
        return lines

    def _accepting(self):
        try:
            with socket.create_connection((self.address, self.port), timeout=0.2):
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

    def __init__(self, broker, host=None, client_id=None):
        self.client = mqtt.Client(client_id=client_id or f"app-{os.getpid()}-{id(self):x}",
                                  protocol=mqtt.MQTTv5)
        self.client.username_pw_set(*Broker.APP_USER)
        connected = threading.Event()
        self.client.on_connect = lambda client, userdata, flags, rc, props=None: connected.set()
        self.client.connect(host or broker.address, broker.port, keepalive=60)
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


def subscribed_client(broker, name, topics, on_message):
    """A started App-account client whose subscription to `topics` (one topic
    or a list of (topic, qos)) the broker has granted."""
    client = mqtt.Client(client_id=f"{name}-{os.getpid()}-{id(on_message):x}", protocol=mqtt.MQTTv5)
    client.username_pw_set(*Broker.APP_USER)
    subscribed = threading.Event()
    client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(topics, qos=0) if isinstance(topics, str) \
        else c.subscribe(topics)
    client.on_subscribe = lambda *args: subscribed.set()
    client.on_message = on_message
    client.connect(broker.address, broker.port, keepalive=60)
    client.loop_start()
    if not subscribed.wait(10):
        client.loop_stop()
        client.disconnect()
        raise RuntimeError(f"{name} client could not subscribe")
    return client


class Subscriber:
    """A plain MQTT client that records when each message arrives (CLOCK_MONOTONIC µs)."""

    def __init__(self, broker, topic):
        self.arrivals = []
        self._lock = threading.Lock()
        self.client = subscribed_client(broker, "watch", topic, self._on_message)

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
