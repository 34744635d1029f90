"""The agent under a service manager: the sd_notify protocol as systemd sees
it on NOTIFY_SOCKET (ready once after start-up, keep-alive pings from the
control-loss watchdog loop only, stopping on SIGTERM), and the command line
that needs neither board nor network."""

import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import AGENT_BIN, LOG_WORKERS_STARTED, FakeCloud, ScenarioCase, offline_with_qr_code, scratch_dir, wait_for

WATCHDOG_USEC = 400_000  # the agent pings every half of it: 200 ms


class NotifySocket:
    """A datagram socket standing in for systemd's notification socket;
    records (monotonic seconds, message) for every datagram."""

    def __init__(self):
        self.path = os.path.join(scratch_dir("va-notify-"), "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.messages = []
        self._lock = threading.Lock()
        self._running = True
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while self._running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                for line in data.decode().splitlines():
                    self.messages.append((time.monotonic(), line))

    def seen(self, message, since=0.0):
        with self._lock:
            return [t for t, m in self.messages if m == message and t >= since]

    def all(self):
        with self._lock:
            return list(self.messages)

    def close(self):
        self._running = False
        self._thread.join()
        self.sock.close()


class ServiceManagerProtocol(ScenarioCase):

    def test_ready_pings_stall_and_stopping(self):
        """READY=1 once after start-up, WATCHDOG=1 every half interval, none while the watchdog loop is stalled, STOPPING=1 on SIGTERM."""
        notify = NotifySocket()
        self.addCleanup(notify.close)
        stall_file = os.path.join(scratch_dir("va-stall-"), "stall")
        agent = self.start_connected_agent(
            settings={"fault_stall_watchdog_file": stall_file},
            env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": str(WATCHDOG_USEC)})
        ready = wait_for(lambda: notify.seen("READY=1"), 10, "READY=1")
        self.assertGreaterEqual(agent.log_count(LOG_WORKERS_STARTED), 1,
                                "READY=1 only after the start-up table has started the workers")

        # Pings, measured over 2 s: every gap well inside the manager's interval.
        time.sleep(2.0)
        pings = notify.seen("WATCHDOG=1")
        self.assertGreaterEqual(len(pings), 6, notify.all())
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        self.assertLess(max(gaps), WATCHDOG_USEC / 1e6, f"a gap the manager would kill for: {gaps}")
        # Paced at half the interval, not at every 100 ms turn of the loop.
        self.assertGreater(sorted(gaps)[len(gaps) // 2], 0.15, gaps)

        # A stalled control-loss loop: the pings end, though the process lives on.
        with open(stall_file, "w"):
            pass
        stalled_at = time.monotonic() + 0.3  # one turn of the loop to notice
        time.sleep(2.0)
        self.assertEqual(notify.seen("WATCHDOG=1", since=stalled_at), [], "no ping while the loop is stalled")
        self.assertTrue(agent.running(), agent.diagnostics())

        # The loop running again pings again.
        os.unlink(stall_file)
        resumed_at = time.monotonic()
        wait_for(lambda: notify.seen("WATCHDOG=1", since=resumed_at), 2, "WATCHDOG=1 after the stall")

        agent.terminate()
        self.assertEqual(agent.wait_exit(timeout_s=10), 0, agent.diagnostics())
        time.sleep(0.2)  # the last datagrams on their way
        messages = [m for _, m in notify.all()]
        self.assertEqual(messages.count("READY=1"), 1, messages)
        self.assertEqual(messages.count("STOPPING=1"), 1, messages)
        self.assertEqual([t for t in notify.seen("WATCHDOG=1") if t < ready[0]], [], "no ping before READY=1")
        stopping = notify.seen("STOPPING=1")[0]
        self.assertEqual(notify.seen("WATCHDOG=1", since=stopping), [], "no ping after STOPPING=1")
        self.assertLess(ready[0], stopping)


    def test_long_start_up_waits_are_announced_and_never_outlast_the_time_granted(self):
        """Waiting for the number file and then offline in QR provisioning: each wait sends STATUS= with EXTEND_TIMEOUT_USEC= in time, each step a fresh budget, nothing of the kind after READY=1."""
        code, offline = offline_with_qr_code()
        notify = NotifySocket()
        self.addCleanup(notify.close)
        cloud = self.start_cloud(FakeCloud.config(["127.0.0.1"]))
        agent = self.start_agent(cloud.url, device_file_content=False, nmcli_state=offline,
                                 env={"NOTIFY_SOCKET": notify.path, "FAKE_CAMERA_PICTURE": code},
                                 settings={"connectivity_url": "https://127.0.0.1:9/generate_204"})
        number_wait = "STATUS=waiting for the device number file " + agent.device_file
        wait_for(lambda: notify.seen(number_wait), 10, "the number wait announced")
        time.sleep(2.5)  # a few turns of the one-second loop: no datagram for each
        self.assertEqual(len(notify.seen(number_wait)), 1, notify.all())
        with open(agent.device_file, "w") as f:
            f.write(agent.number + "\n")
        qr_wait = "STATUS=offline: QR provisioning (show a WiFi code to the camera)"
        wait_for(lambda: notify.seen(qr_wait), 20, "QR provisioning announced")
        os.rename(code + ".made", code)  # a code in front of the camera brings the board online
        ready = wait_for(lambda: notify.seen("READY=1"), 40, "READY=1")[0]
        agent.terminate()
        self.assertEqual(agent.wait_exit(timeout_s=10), 0, agent.diagnostics())
        time.sleep(0.2)

        messages = notify.all()
        lines = [m for _, m in messages]
        extends = [(t, int(m.split("=", 1)[1])) for t, m in messages if m.startswith("EXTEND_TIMEOUT_USEC=")]
        statuses = [m for m in lines if m.startswith("STATUS=")]
        # Every STATUS= before READY=1 comes with its extension, in one datagram.
        self.assertEqual(len(extends), len([t for t, m in messages if m.startswith("STATUS=") and t < ready]))
        for (t0, granted_us), (t1, _) in zip(extends, extends[1:]):
            self.assertLess(t1 - t0, granted_us / 1e6, "the next word came after the time granted ran out")
        self.assertTrue(all(t < ready for t, _ in extends), "no extension after READY=1")
        order = [statuses.index(s) for s in
                 ("STATUS=start-up: device_id", number_wait, "STATUS=start-up: wifi_autoconfig", qr_wait,
                  "STATUS=start-up: worker_threads", "STATUS=running", "STATUS=stopping")]
        self.assertEqual(order, sorted(order), statuses)
        granted = dict(zip([m for m in lines if m.startswith("STATUS=") and not m.endswith(("running", "stopping"))],
                           [g for _, g in extends]))
        self.assertEqual(granted["STATUS=start-up: device_id"], 120_000_000, "a step's budget: TimeoutStartSec")
        self.assertEqual(granted[number_wait], 30_000_000)
        self.assertEqual(granted[qr_wait], 900_000_000, "three times the longest turn of the QR loop")


class CommandLine(unittest.TestCase):
    """The real binary's exit status and streams for the informational arguments."""

    def run_agent(self, *args, env=None):
        full_env = {k: v for k, v in os.environ.items() if k != "VEHICLE_AGENT_CONFIG"}
        full_env.update(env or {})
        return subprocess.run([AGENT_BIN, *args], capture_output=True, text=True, timeout=10, env=full_env,
                              cwd=scratch_dir("va-cli-"))

    def test_informational_arguments_and_their_status(self):
        """--help, --version, a bad argument and --check-config each end at once with their status, touching no board."""
        root = scratch_dir("va-cli-root-")
        bad = os.path.join(root, "bad.ini")
        with open(bad, "w") as f:
            f.write(f"root_dir = {root}\nboard_io = gpio\nmqtt_password = hunter2\nspeed = 3\n")
        good = os.path.join(root, "good.ini")
        with open(good, "w") as f:
            f.write(f"root_dir = {root}\nmqtt_password = hunter2\n")
        cases = [
            # args, env, status, text in stdout, text in stderr
            (["--help"], None, 0, "--check-config", ""),
            (["--version"], None, 0, "vehicle-agent 1.", ""),
            (["--frobnicate"], None, 64, "", "unknown argument '--frobnicate'"),
            (["--check-config", "--config", bad], None, 78, "mqtt_password = ***", "line 4: unknown key 'speed'"),
            (["--check-config", "--config", bad], None, 78, "", "line 2: key 'board_io'"),
            (["--check-config"], {"VEHICLE_AGENT_CONFIG": good}, 0, f"root_dir = {root}", ""),
        ]
        for args, env, status, out_text, err_text in cases:
            with self.subTest(args=args):
                result = self.run_agent(*args, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(out_text, result.stdout)
                self.assertIn(err_text, result.stderr)
                self.assertNotIn("hunter2", result.stdout + result.stderr)
        # Nothing was created under the board root: no log folder, no socket.
        self.assertEqual(sorted(os.listdir(root)), ["bad.ini", "good.ini"])


if __name__ == "__main__":
    unittest.main()
