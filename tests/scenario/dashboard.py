"""The dashboard dev server (tools/dashboard/server.py) attached to one agent
of a scenario or the demo: its trace, inputs and ADC files and the broker."""

import os
import subprocess
import sys

from agent import SOURCE_DIR
from broker import Broker

SERVER = os.path.join(SOURCE_DIR, "tools", "dashboard", "server.py")


class Dashboard:

    def __init__(self, agent, broker, model=""):
        self.agent, self.broker, self.model = agent, broker, model
        self.process = None
        self.url = None

    def start(self):
        user, password = Broker.APP_USER
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--trace", self.agent.trace_path, "--inputs", self.agent.inputs_path,
             "--adc", self.agent.adc_path, "--broker-port", str(self.broker.port), "--mqtt-user", user,
             "--mqtt-password", password, "--model", self.model],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.process.stdout.readline()  # "dashboard: http://127.0.0.1:PORT/"
        if not line.startswith("dashboard: http"):
            self.stop()
            raise RuntimeError(f"the dashboard did not start: {line!r}")
        self.url = line.split(" ", 1)[1].strip()
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=5)
        if self.process is not None and self.process.stdout:
            self.process.stdout.close()
