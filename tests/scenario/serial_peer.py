"""A serial controller on a pseudo-terminal, for the serial-bus models in
scenario tests and the demo: the agent opens the slave end (its serial_port
setting), this side records every byte the agent sends with its arrival time
and answers as the controller would.

Controllers:
  ride_on_car   model 0105's controller: answers FF 00 00 every 50 ms
  arm           model 0502's servo and chassis board: takes frames, answers nothing
  locator       model 0403's tag reader: once the start frame came, sends a
                position report of tag 5 at (300, 400) every 100 ms
"""

import os
import threading
import tty

from waits import monotonic_us, wait_for

# The controller each serial-bus model talks to.
SERIAL_CONTROLLERS = {"0105": "ride_on_car", "0502": "arm", "0403": "locator"}

LOCATOR_START = bytes.fromhex("0110003B0001020004A318")
LOCATOR_STOP = bytes.fromhex("0110003B0001020000A2DB")


def modbus_crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def locator_report(tag, x, y):
    """A position report: slave 1, function 3, 14 data bytes (tag at byte 8,
    valid flag at 10, x and y big-endian at 13 and 15), CRC."""
    body = bytes([1, 3, 14, 0, 0, 0, 0, 0, tag, 0, 1, 0, 0, x >> 8, x & 0xFF, y >> 8, y & 0xFF])
    return body + modbus_crc16(body)


class SerialPeer:
    def __init__(self, controller="arm"):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self.controller = controller
        self._lock = threading.Lock()
        self._received = []  # (t_us, bytes)
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._read_loop, daemon=True)]
        if controller in ("ride_on_car", "locator"):
            self._threads.append(threading.Thread(target=self._answer_loop, daemon=True))
        for t in self._threads:
            t.start()

    def _read_loop(self):
        while not self._stop.is_set():
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._received.append((monotonic_us(), data))

    def _answer_loop(self):
        period_s = 0.05 if self.controller == "ride_on_car" else 0.1
        while not self._stop.wait(period_s):
            if self.controller == "ride_on_car":
                self.send(b"\xff\x00\x00")
            elif LOCATOR_START in self.received():
                self.send(locator_report(5, 300, 400))

    def send(self, data):
        try:
            os.write(self.master, data)
        except OSError:
            pass

    def received(self, since_us=0):
        with self._lock:
            return b"".join(chunk for t, chunk in self._received if t >= since_us)

    def wait_received(self, data, since_us=0, timeout_s=5):
        """Waits until `data` arrived at or after since_us; the time it was complete."""
        wait_for(lambda: data in self.received(since_us), timeout_s, f"{data!r} on the serial line")
        return monotonic_us()

    def arrival_of(self, data, since_us=0):
        """When the chunk that completed `data` arrived (chunks at or after
        since_us), or None while it has not."""
        with self._lock:
            chunks = [(t, c) for t, c in self._received if t >= since_us]
        seen = b""
        for t, chunk in chunks:
            seen += chunk
            if data in seen:
                return t
        return None

    def describe(self, first_us, last_us):
        """Readable lines of what arrived from first_us on, time-stamped from
        it; a chunk 390 ms or more after last_us belongs to the stop."""
        with self._lock:
            chunks = [(t, c) for t, c in self._received if t >= first_us]
        lines = []
        for t, chunk in chunks:
            text = chunk.decode() if chunk.isascii() and chunk.startswith((b"$", b"#", b"{")) else chunk.hex(" ")
            stop = "stop: " if t >= last_us + 390_000 else ""
            lines.append(f"{(t - first_us) / 1000:8.1f} ms  {stop}{text}")
        return lines

    def close(self):
        self._stop.set()
        for fd in (self._slave, self.master):
            try:
                os.close(fd)
            except OSError:
                pass
