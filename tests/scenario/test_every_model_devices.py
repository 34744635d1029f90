"""The gimbals and the serial-bus models of the registry, end to end: the
code selects its model, a command from the App acts on its servos or its
serial controller, and 500 ms of App silence brings it to rest. Serial models
get a controller on a pseudo-terminal; the ride-on car's keeps answering, so
its stop is the App-silence stop of the watchdog thread, not the
controller-silence rule."""

import json
import unittest

from harness import ScenarioCase, Subscriber, drive_command, envelope, sleep_until_us, wait_for
from serial_peer import LOCATOR_START, SerialPeer

MS = 1000
JOYSTICK_RIGHT = envelope(7, {"joystick_ctrl": {"x": 1, "y": 0, "r": 1}})
RIDE_ON_ALL_OFF = bytes.fromhex("0001FF0002FF0003FF0004FF")
GIMBALS = ("0401", "0404", "0405", "0406")
PAN_PIN = 2


class EveryDeviceModel(ScenarioCase):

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
                agent = self.start_connected_agent(model=code, serial_device=peer.path)
                agent.wait_log("判断成功了")
                first_us, last_us = self.drive_then_fall_silent(agent, command)
                peer.wait_received(acts, first_us)
                stop_us = peer.wait_received(rests, last_us + 300 * MS, timeout_s=3)
                self.assertLess(stop_us - last_us, 1000 * MS)
                agent.stop()

        peer = SerialPeer("locator")
        self.addCleanup(peer.close)
        agent = self.start_connected_agent(model="0403", serial_device=peer.path)
        positions = Subscriber(self.broker, "positioning/" + agent.number)
        self.addCleanup(positions.close)
        peer.wait_received(LOCATOR_START)
        got = wait_for(positions.received, 5, "a position on positioning/<number>")
        self.assertEqual(json.loads(got[0][1]), {"body": {"id": 5, "resX": 300, "resY": 400},
                                                 "head": {"message_type": 1}})


if __name__ == "__main__":
    unittest.main()
