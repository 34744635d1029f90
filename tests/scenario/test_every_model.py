"""Every model code of the registry, end to end: the code selects its model,
a command from the App acts on its outputs (or on its serial controller),
and 500 ms of App silence brings it to rest. Serial models get a controller
on a pseudo-terminal; the ride-on car's keeps answering, so its stop is the
App-silence stop of the watchdog thread, not the controller-silence rule."""

import json
import unittest

from harness import ScenarioCase, Subscriber, drive_command, envelope, pin_command, sleep_until_us, wait_for
from serial_peer import LOCATOR_START, SerialPeer

MS = 1000
JOYSTICK_RIGHT = envelope(7, {"joystick_ctrl": {"x": 1, "y": 0, "r": 1}})
RIDE_ON_ALL_OFF = bytes.fromhex("0001FF0002FF0003FF0004FF")

# code: (command the App repeats, serial controller or None, what the check looks at)
PIN_MODELS = {
    "0101": drive_command(1, 100), "0102": drive_command(1, 100), "0103": drive_command(1, 100),
    "0104": drive_command(1, 100), "0106": drive_command(1, 100), "0107": drive_command(1, 150),
    "0202": drive_command(1, 100), "0203": drive_command(1, 100), "0204": drive_command(1, 100),
    "0206": drive_command(1, 120), "0207": drive_command(1, 120), "0301": drive_command(1, 100),
    "0302": drive_command(1, 100), "0501": pin_command(5, 1),
}
GIMBALS = ("0401", "0404", "0405", "0406")
PAN_PIN = 2


def outputs(agent, until_us=None):
    """The last value of every PWM output ((op, pin) -> value) up to until_us."""
    values = {}
    for e in agent.trace():
        if e["op"] in ("pwmWrite", "softPwmWrite") and (until_us is None or e["t_us"] < until_us):
            values[(e["op"], e["pin"])] = e["value"]
    return values


class EveryModel(ScenarioCase):

    def drive_then_fall_silent(self, agent, command, presses=5):
        """The App repeats the command every 100 ms; the time of the first and the last."""
        app = self.app()
        first_us = app.publish(agent.app2dev, command)
        last_us = first_us
        for i in range(1, presses):
            sleep_until_us(first_us + i * 100 * MS)
            last_us = app.publish(agent.app2dev, command)
        return first_us, last_us

    def test_pin_models_act_and_rest(self):
        """Cars, tanks, boats and the robot dog: the command changes a PWM output, the silence stop puts every output it changed back where start-up left it."""
        for code, command in PIN_MODELS.items():
            with self.subTest(code):
                agent = self.start_connected_agent(model=code)
                agent.wait_log("判断成功了")
                first_us, last_us = self.drive_then_fall_silent(agent, command)
                at_start = outputs(agent, first_us)
                sleep_until_us(last_us + 1500 * MS)  # the stop, and an ESC's brake before neutral
                changed = {k: v for k, v in outputs(agent, last_us + 300 * MS).items() if at_start.get(k, 0) != v}
                self.assertTrue(changed, f"{code}: the command changed no output")
                after = outputs(agent)
                for key in changed:
                    self.assertEqual(after[key], at_start.get(key, 0), f"{code}: {key} back at rest")
                self.assertTrue(agent.running(), agent.diagnostics())
                agent.stop()

    def test_gimbals_pan_with_the_joystick_and_hold_on_silence(self):
        """Gimbals: message 7 pans away from home on pin 2; the silence stop holds the pan where it is."""
        for code in GIMBALS:
            with self.subTest(code):
                agent = self.start_connected_agent(model=code)
                agent.wait_pwm_write(PAN_PIN, 76, 0)  # home
                first_us, last_us = self.drive_then_fall_silent(agent, JOYSTICK_RIGHT)
                agent.wait_pwm_write(PAN_PIN, 75, first_us)  # moving down from home
                sleep_until_us(last_us + 900 * MS)
                settled = agent.pwm_writes(PAN_PIN, since_us=last_us + 600 * MS)
                self.assertGreater(len(settled), 10, "the driver task keeps writing")
                self.assertEqual({e["value"] for e in settled}, {settled[-1]["value"]}, f"{code}: held still")
                self.assertLess(settled[-1]["value"], 75)
                agent.stop()

    def test_serial_models_act_on_their_controllers_and_rest(self):
        """Ride-on car and arm: the command reaches the controller, the silence stop sends the stop frames; the locator publishes what its reader reports."""
        cases = [
            ("0105", "ride_on_car", drive_command(1, 100), b"\x00\xf1\xff", RIDE_ON_ALL_OFF),
            ("0502", "arm", drive_command(1, 100), b"$QJ!", b"$TZ!$DST!"),
        ]
        for code, controller, command, acts, rests in cases:
            with self.subTest(code):
                peer = SerialPeer(controller)
                self.addCleanup(peer.close)
                agent = self.start_connected_agent(model=code, settings={"serial_port": peer.path})
                agent.wait_log("判断成功了")
                first_us, last_us = self.drive_then_fall_silent(agent, command)
                peer.wait_received(acts, first_us)
                stop_us = peer.wait_received(rests, last_us + 300 * MS, timeout_s=3)
                self.assertLess(stop_us - last_us, 1000 * MS)
                agent.stop()

        peer = SerialPeer("locator")
        self.addCleanup(peer.close)
        agent = self.start_connected_agent(model="0403", settings={"serial_port": peer.path})
        positions = Subscriber(self.broker, "positioning/" + agent.number)
        self.addCleanup(positions.close)
        peer.wait_received(LOCATOR_START)
        got = wait_for(positions.received, 5, "a position on positioning/<number>")
        self.assertEqual(json.loads(got[0][1]), {"body": {"id": 5, "resX": 300, "resY": 400},
                                                 "head": {"message_type": 1}})


if __name__ == "__main__":
    unittest.main()
