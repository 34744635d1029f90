"""The dashboard of the simulated vehicle in headless Chromium, attached to a
real agent and broker: it loads, draws a pin change soon after the board
wrote it, shows the MQTT traffic, and an input changed on the page reaches
the agent's digitalRead."""

import os
import sys
import time

from dashboard import Dashboard
from harness import SOURCE_DIR, ScenarioCase, drive_command, wait_for

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "dashboard"))
from cdp import Browser  # noqa: E402

DRIVE_MODEL = "0101"      # throttle on pin 21
END_STOP_MODEL = "0103"   # polls its end-stop input 18 every 5 ms
END_STOP_INPUT = 18
THROTTLE_PIN = 21
LATENCY_LIMIT_MS = 200


class DashboardInChromium(ScenarioCase):

    def open_dashboard(self, model):
        self.agent = self.start_connected_agent(model=model)
        self.dashboard = Dashboard(self.agent, self.broker, model).start()
        self.addCleanup(self.dashboard.stop)
        self.browser = Browser(self.dashboard.url)
        self.addCleanup(self.browser.close)
        self.browser.wait("window.__dashboard && window.__dashboard.ready", 20, "the page's first state")

    def test_pin_change_is_drawn_within_200_ms_of_the_trace_line(self):
        """A throttle write of the agent appears on the page (card and record) within 200 ms of its trace line."""
        self.open_dashboard(DRIVE_MODEL)
        # The page stamps with the wall clock, the trace with CLOCK_MONOTONIC.
        wall_minus_mono_ms = (time.time() - time.monotonic()) * 1000
        app = self.app()
        sent_us = app.publish(self.agent.app2dev, drive_command(1, 100))
        write = wait_for(lambda: [e for e in self.agent.pwm_writes(THROTTLE_PIN, since_us=sent_us) if e["value"] != 75],
                         5, "the throttle write")[0]
        shown = self.browser.wait(
            f"window.__dashboard.shown.find(r => r.pin === {THROTTLE_PIN} && r.t_us === {write['t_us']})",
            5, "the page to draw the throttle write")
        latency_ms = shown["shown_ms"] - (write["t_us"] / 1000 + wall_minus_mono_ms)
        self.assertLess(latency_ms, LATENCY_LIMIT_MS, f"drawn {latency_ms:.0f} ms after the trace line")
        self.assertGreater(latency_ms, -20, "clock comparison went wrong")
        card = self.browser.evaluate(f"document.querySelector('[data-pin=\"{THROTTLE_PIN}\"]').textContent")
        self.assertIn(f"pin {THROTTLE_PIN} throttle", card)
        # A 20 ms frame over the default range of 1000 counts; 1.5 ms is neutral.
        pulse_ms = write["value"] * 20 / 1000
        self.assertIn(f"{write['value']} counts, {pulse_ms:.2f} ms", card)
        self.assertNotIn("neutral", card)
        # The command itself is in the MQTT list, marked as going to the vehicle.
        self.browser.wait(f"[...document.querySelectorAll('#messages li.in')].some(li => li.textContent.includes("
                          f"'{self.agent.app2dev}'))", 5, "the command in the MQTT list")

    def test_input_changed_on_the_page_reaches_digital_read(self):
        """Clicking the end-stop input on the page makes the agent's digitalRead of it return 0."""
        self.open_dashboard(END_STOP_MODEL)
        button = f"document.querySelector('[data-input-pin=\"{END_STOP_INPUT}\"]')"
        self.browser.wait(f"{button} !== null", 5, "the polled input on the page")
        clicked_us = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        self.browser.evaluate(f"{button}.click()")
        read = wait_for(lambda: [e for e in self.agent.trace() if e["op"] == "digitalRead"
                                 and e["pin"] == END_STOP_INPUT and e["value"] == 0 and e["t_us"] >= clicked_us],
                        5, "digitalRead of the input at 0")
        self.assertTrue(read)
        with open(self.agent.inputs_path) as f:
            self.assertIn(f"{END_STOP_INPUT} 0\n", f.read())
        # The page reflects the new level and what the agent read.
        self.browser.wait(f"{button}.textContent.includes(': 0, read 0')", 5, "the page to show the read level")

    def test_converter_voltage_changed_on_the_page_reaches_its_file(self):
        """A voltage typed on the page is written for the simulated converter, keeping the other channels."""
        self.open_dashboard(DRIVE_MODEL)
        self.browser.evaluate("(() => { const i = document.querySelector('[data-adc-channel=\"2\"]');"
                              " i.value = '1.25'; i.dispatchEvent(new Event('change')); })()")

        def adc_file():
            with open(self.agent.adc_path) as f:
                return f.read()
        content = wait_for(lambda: "2 1.25\n" in adc_file() and adc_file(), 5, "the ADC file")
        self.assertIn("0 4.8\n", content)
        self.assertIn("1 5\n", content)
