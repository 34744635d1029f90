#!/usr/bin/python3
"""Takes the README's screenshot of the dashboard: a tank (model 0202) on
the simulated board, driven and fired from MQTT as the App would, with the
dashboard open in headless Chromium; the picture goes to
tools/dashboard/dashboard.png (or the path given).

    tools/dashboard/screenshot.py [OUTPUT.png]

Needs a built agent (build/vehicle-agent), mosquitto, chromium and
python3-websocket (scripts/setup installs them)."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "scenario"))
sys.dont_write_bytecode = True

from cdp import Browser  # noqa: E402
from dashboard import Dashboard  # noqa: E402
from harness import App, Agent, Broker, FakeCloud, drive_command, pin_command  # noqa: E402

MODEL = "0202"


def main(argv):
    output = os.path.abspath(argv[0] if argv else os.path.join(HERE, "dashboard.png"))
    broker = Broker().start()
    cloud = FakeCloud(FakeCloud.config(["127.0.0.1"]))
    agent = Agent(api_base_url=cloud.url, model=MODEL, broker_port=broker.port)
    dashboard = browser = app = None
    try:
        agent.start()
        broker.wait_subscribed(agent.app2dev, timeout_s=30)
        dashboard = Dashboard(agent, broker, MODEL).start()
        browser = Browser(dashboard.url, width=1280, height=1000)
        browser.wait("window.__dashboard && window.__dashboard.ready", 20)
        app = App(broker)
        # A heartbeat (every 3 s) in the MQTT list first.
        browser.wait("Number(document.getElementById('heartbeats').textContent) > 0", 15, "a heartbeat")
        # A turn, a shot, an input pulled low, then forward: the picture is
        # taken while the last command still holds (before the 500 ms stop).
        for _ in range(6):
            app.publish(agent.app2dev, drive_command(3, 90))
            time.sleep(0.1)
        for _ in range(3):
            app.publish(agent.app2dev, pin_command(27, 1))
            time.sleep(0.1)
        browser.evaluate("fetch('/api/input', {method: 'POST', body: JSON.stringify({pin: 12, value: 0})})")
        for _ in range(8):
            app.publish(agent.app2dev, drive_command(1, 120))
            time.sleep(0.1)
        time.sleep(0.1)
        browser.screenshot(output)
        print(f"screenshot: {output}")
        return 0
    finally:
        for part in (browser, app):
            if part is not None:
                part.close()
        if dashboard is not None:
            dashboard.stop()
        agent.stop()
        cloud.stop()
        broker.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
