"""The cloud as an MQTT participant: it watches what the vehicle publishes on
its topics and answers the verification traffic as the maker's server does.

The switch query (3013) is answered with an encrypted 2013, made with the
openssl command-line tool so that the agent's decryption is checked against
an independent implementation; token verification requests (3006) are
answered with a 2006 whose status the test chooses."""

import json
import subprocess
import threading

from broker import subscribed_client
from waits import monotonic_us, wait_for

DEFAULT_BODY_KEY = "Hy3cT8bWq5Zn1fGj"


def encrypt_body(plain, key=DEFAULT_BODY_KEY):
    """AES-ECB with PKCS#7 and Base64 on one line, as the cloud encrypts a 2013
    body (16/24/32-byte keys select AES-128/192/256)."""
    bits = {16: 128, 24: 192, 32: 256}[len(key)]
    out = subprocess.run(["openssl", "enc", f"-aes-{bits}-ecb", "-K", key.encode().hex(), "-nosalt", "-base64",
                          "-A"], input=plain.encode(), capture_output=True, check=True)
    return out.stdout.decode().strip()


def switch_envelope(verify_status=None, *, body=None, key=DEFAULT_BODY_KEY):
    """A 2013 envelope: the encrypted {"verify_status": n}, or `body` as given."""
    if body is None:
        body = encrypt_body(json.dumps({"verify_status": verify_status}), key)
    return json.dumps({"head": {"message_type": 2013}, "body": body}, separators=(",", ":"))


class CloudParticipant:
    """Subscribes to the vehicle's device-number and device-to-app topics,
    records every message (arrival time, topic, parsed document) and answers
    3013 with `switch` (None: no answer) and 3006 with the next status of
    `verify_replies` (a list consumed in order; when empty, no answer)."""

    def __init__(self, broker, agent=None, *, switch=None, verify_replies=None, number=None):
        # The vehicle's number topic: a vehicle whose code is not recognised
        # uses the all-zero number; a participant started before the agent
        # is given the number.
        self.number = number or agent.number
        self.switch = switch
        self.verify_replies = list(verify_replies or [])
        self.messages = []
        self._lock = threading.Lock()
        topics = [(self.number, 0), ("dev2app/" + self.number, 0), ("dev_rtinfo/" + self.number, 0)]
        self.client = subscribed_client(broker, "cloud", topics, self._on_message)

    def _on_message(self, client, userdata, message):
        t_us = monotonic_us()
        try:
            doc = json.loads(message.payload)
        except ValueError:
            doc = None
        with self._lock:
            self.messages.append((t_us, message.topic, doc, message.payload))
        self._answer(doc)

    def _answer(self, doc):
        message_type = (doc or {}).get("head", {}).get("message_type") if isinstance(doc, dict) else None
        # Answers go out from the network thread itself, so they are queued
        # without waiting for the acknowledgement that same thread receives.
        if message_type == 3013 and self.switch is not None:
            self.send(switch_envelope(self.switch), wait=False)
        elif message_type == 3006:
            with self._lock:
                status = self.verify_replies.pop(0) if self.verify_replies else None
            if status is not None:
                self.send_verify_reply(status, doc["body"]["only_id"], wait=False)

    def send(self, payload, wait=True):
        """Publishes to the vehicle's server-to-device topic."""
        info = self.client.publish("ser2dev/" + self.number, payload, qos=1)
        if wait:
            info.wait_for_publish(10)

    def send_verify_reply(self, status, only_id, wait=True):
        self.send(json.dumps({"head": {"message_type": 2006}, "body": {"status": status, "only_id": only_id}}), wait)

    def of_type(self, message_type, topic=None):
        """Documents of one message type, in arrival order: (t_us, topic, doc)."""
        with self._lock:
            return [(t, tp, d) for t, tp, d, _ in self.messages
                    if isinstance(d, dict) and isinstance(d.get("head"), dict)
                    and d["head"].get("message_type") == message_type and (topic is None or tp == topic)]

    def on_topic(self, topic):
        """(t_us, doc, raw payload) of every message on topic."""
        with self._lock:
            return [(t, d, raw) for t, tp, d, raw in self.messages if tp == topic]

    def wait_type(self, message_type, count=1, timeout_s=10, topic=None):
        return wait_for(lambda: len(self.of_type(message_type, topic)) >= count and self.of_type(message_type, topic),
                        timeout_s, f"{count} message(s) of type {message_type}")

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()
