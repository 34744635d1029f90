"""One run of the real vehicle-agent binary: a board tree (device number
file, sockets, logs), a configuration file, the fake system programs first on
PATH, and readers for its log, the board trace and the fakes' call log."""

import glob
import json
import os
import signal
import socket
import subprocess

from broker import Broker
from messages import device_number_for
from pki import pki
from util import free_udp_port, scratch_dir
from waits import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VA_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
AGENT_BIN = os.environ.get("VA_AGENT_BIN") or os.path.join(SOURCE_DIR, "build", "vehicle-agent")
FAKES_DIR = os.environ.get("VA_FAKES_DIR") or os.path.join(SOURCE_DIR, "tests", "fakes")

# Log lines the tests wait for.
LOG_WORKERS_STARTED = "steering_pthread"  # logged once the watchdog thread runs
LOG_CLOUD_FAILED = "请求mqtt服务器和video数据失败"
LOG_IPC_INVALID_JSON = "IPC 收到无效 JSON"
EXIT_CLOUD_FAILED = 250  # start-up step "mqtt_video" failed (-6 as an exit status)


class Agent:
    """One run of the real binary in its own board tree.

    Board files live under root (root_dir): the device number file, the log
    directory and the IPC socket. The simulated board writes its trace to
    trace_path; fake system programs record their argv in fake_log_path.
    """

    MASTER = "home/orangepi/car/master"

    BOOT_ENV = "boot/orangepiEnv.txt"
    THERMAL = "sys/class/thermal/thermal_zone0/temp"

    def __init__(self, *, api_base_url, model="0101", number=None, broker_port=1883,
                 default_broker="127.0.0.1", settings=None, binary=None, device_file_content=None,
                 boot_env="overlays=i2c2-m1\n", thermal="45678\n", adc=None, version="2.4.1\n",
                 path_first=None, env=None, nmcli_state=None, serial_device=None):
        self.binary = os.path.abspath(binary or AGENT_BIN)  # the agent runs with cwd = root
        self.path_first = path_first  # a directory searched before the fakes (real programs for a test)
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
        self.adc_path = os.path.join(self.root, "board-adc.txt")
        self.boot_env_path = os.path.join(self.root, self.BOOT_ENV)
        self.thermal_path = os.path.join(self.root, self.THERMAL)
        self.boot_env = boot_env  # None: no boot environment file
        self.thermal = thermal    # None: no thermal zone
        self.version = version    # None: no version file
        self.version_path = os.path.join(self.master_dir, "version.conf")
        # Converter inputs in volts: 4.8 V and 5.0 V read as a 12.00 V supply and 5.00 A.
        self.adc = {0: 4.8, 1: 5.0} if adc is None else dict(adc)
        self.settings = {
            "root_dir": self.root,
            "board_io": "sim",
            "board_trace": self.trace_path,
            "board_inputs": self.inputs_path,
            "i2c_bus": "sim",
            "board_adc": self.adc_path,
            "api_base_url": api_base_url,
            "ca_file": pki().ca_cert,
            "default_broker": default_broker,
            "default_video_url": "https://video.test/?dev=",
            "mqtt_port": str(broker_port),
            "mqtt_username": Broker.AGENT_USER[0],
            "mqtt_password": Broker.AGENT_USER[1],
            "skip_startup_waits": "true",
            # Sound goes to a file PCM of the run's own ALSA configuration; no
            # language packs unless a test serves them.
            "audio_device": "vtest",
            "audio_pack_base_url": "",
            # Agents of tests running side by side each get a LAN agent port of their own.
            "lan_agent_udp_port": str(free_udp_port()),
        }
        # A value of None leaves the key out, so the built-in default holds.
        self.settings.update(settings or {})
        self.settings = {k: v for k, v in self.settings.items() if v is not None}
        self.home = os.path.join(self.root, "home")
        self.pcm_path = os.path.join(self.root, "speaker.raw")
        self.device_file_content = device_file_content if device_file_content is not None else self.number + "\n"
        # The fake NetworkManager: by default the board is on its factory
        # network, which reaches the internet (the fake ping says so).
        # The serial adapter of the serial-bus models: a pseudo-terminal of the
        # test's controller, linked in at the board's default path.
        self.serial_device = serial_device
        self.nmcli_state_path = os.path.join(self.root, "nmcli.json")
        self.keyfile_dir = os.path.join(self.root, "etc/NetworkManager/system-connections")
        self.nmcli_state = nmcli_state if nmcli_state is not None else {
            "connections": [{"name": "morva", "uuid": "6f1c2a4e-0d2b-4c55-9a39-1c1e5b7f0a01", "ssid": "morva",
                             "psk": "50937261"}],
            "visible": [{"ssid": "morva", "signal": 80}], "active": "morva", "internet": ["morva"]}
        self.extra_env = dict(env or {})  # added to the agent's environment (e.g. NOTIFY_SOCKET)
        self.process = None
        self._trace = []
        self._trace_offset = 0

    # topics of this device
    @property
    def app2dev(self):
        return "app2dev/" + self.number

    @property
    def dev2app(self):
        return "dev2app/" + self.number

    @property
    def ser2dev(self):
        return "ser2dev/" + self.number

    def _write_board_tree(self):
        os.makedirs(self.master_dir, exist_ok=True)
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        if self.serial_device:
            link = os.path.join(self.root, "dev", "ttyUSB0")
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(self.serial_device, link)
        if self.device_file_content is not False:  # False: no device number file at all
            with open(self.device_file, "w") as f:
                f.write(self.device_file_content)
        with open(self.inputs_path, "w") as f:
            f.write("")
        self.set_adc(self.adc)
        for path, content in ((self.boot_env_path, self.boot_env), (self.thermal_path, self.thermal),
                              (self.version_path, self.version)):
            if content is not None:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(content)
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.keyfile_dir, exist_ok=True)
        if not os.path.exists(self.nmcli_state_path):
            self.write_nmcli_state(self.nmcli_state)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write('pcm.vtest { type file; slave.pcm null; file "%s"; format raw }\n' % self.pcm_path)
        with open(self.config_path, "w") as f:
            for key, value in self.settings.items():
                f.write(f"{key} = {value}\n")

    def start(self):
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"agent binary {self.binary} is missing (build it, or set VA_AGENT_BIN)")
        self._write_board_tree()
        env = dict(os.environ)
        env["PATH"] = FAKES_DIR + os.pathsep + env.get("PATH", "")
        if self.path_first:
            env["PATH"] = self.path_first + os.pathsep + env["PATH"]
        env["FAKE_LOG"] = self.fake_log_path
        env["HOME"] = self.home  # its .asoundrc names the file PCM
        env["FAKE_PACTL_STATE"] = os.path.join(self.root, "pactl.state")
        env["FAKE_NMCLI_STATE"] = self.nmcli_state_path
        env["FAKE_NMCLI_KEYFILE_DIR"] = self.keyfile_dir
        env.pop("VEHICLE_AGENT_CONFIG", None)
        env.update(self.extra_env)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([self.binary, "--config", self.config_path], env=env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            cwd=self.root, start_new_session=True)
        return self

    def write_nmcli_state(self, state):
        """Replaces the fake NetworkManager's state (connections, visible, active, internet)."""
        tmp = self.nmcli_state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.nmcli_state_path)

    def read_nmcli_state(self):
        with open(self.nmcli_state_path) as f:
            return json.load(f)

    def set_adc(self, volts):
        """Sets converter inputs ({channel: volts}); the simulated bus re-reads the file."""
        self.adc.update(volts)
        tmp = self.adc_path + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join(f"{channel} {value}\n" for channel, value in sorted(self.adc.items())))
        os.replace(tmp, self.adc_path)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Kills the agent with everything it started (clean-up after a test;
        terminate() asks for the orderly stop)."""
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()

    def terminate(self):
        """Sends SIGTERM, the service manager's way of asking the agent to stop."""
        self.process.send_signal(signal.SIGTERM)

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

    def topics(self):
        """The topics the agent formed, from its start-up line
        "1:<app-to-device>,2:<device-to-app>,3:<device number>,4:<server-to-device>"."""
        for line in self.log_lines():
            at = line.find("1:app2dev/")
            if at >= 0:
                parts = dict(item.split(":", 1) for item in line[at:].split(","))
                return {"app2dev": parts["1"], "dev2app": parts["2"], "number": parts["3"], "ser2dev": parts["4"]}
        return None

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
