"""Drive commands end to end on model 0101: from the App over MQTT, or from a
local program over the Unix socket, to PWM writes on the simulated board, and
the stop that follows 500 ms without commands."""

import json
import unittest

from harness import (LOG_IPC_INVALID_JSON, LOG_WORKERS_STARTED, FakeCloud, ScenarioCase, drive_command,
                     envelope, monotonic_us, sleep_until_us)

FORWARD_100 = drive_command(1, 100)  # model 0101: 66 counts on pin 21
FORWARD_120 = drive_command(1, 120)  # model 0101: 64 counts on pin 21
MS = 1000  # trace times are in µs


class DriveOverMqtt(ScenarioCase):

    def test_forward_command_then_silence_stops_once_per_silence(self):
        """A forward command writes 66 to pin 21; each 500 ms silence after a command stops the car exactly once."""
        agent = self.start_connected_agent()
        app = self.app()

        first_us = app.publish(agent.app2dev, FORWARD_100)
        drive = agent.wait_pwm_write(21, 66, first_us)
        stop_us = self.assert_stop_sequence(agent, drive["t_us"])
        self.assertTrue(400 * MS <= stop_us - drive["t_us"] <= 900 * MS,
                        f"stop came {(stop_us - drive['t_us']) / MS:.0f} ms after the command")

        sleep_until_us(first_us + 1000 * MS)
        second_us = app.publish(agent.app2dev, FORWARD_100)
        self.assertEqual(len(agent.pwm_writes(21, 75, first_us)), 1, "one stop for the first silence")
        drive = agent.wait_pwm_write(21, 66, second_us)
        stop_us = self.assert_stop_sequence(agent, drive["t_us"])
        self.assertTrue(400 * MS <= stop_us - drive["t_us"] <= 900 * MS,
                        f"second stop came {(stop_us - drive['t_us']) / MS:.0f} ms after the command")

        sleep_until_us(stop_us + 700 * MS)
        self.assertEqual(len(agent.pwm_writes(21, 75, second_us)), 1, "one stop for the second silence")

    def test_malformed_input_is_survived_and_only_valid_envelopes_delay_the_stop(self):
        """Bad payloads never stop the agent; only a well-formed envelope resets the stop countdown."""
        big_command = json.loads(FORWARD_120)
        big_command["body"]["pad"] = "x" * (1 << 20)
        # (name, payload, whether it resets the countdown, pin-21 write it causes)
        cases = [
            ("not JSON", b"this is {not json", False, None),
            ("empty payload", b"", False, None),
            ("message_type as a string", envelope("3", json.loads(FORWARD_100)["body"]), False, None),
            ("head not an object", '{"head":3,"body":{}}', False, None),
            ("unknown type 99", envelope(99), True, None),
            ("missing body", envelope(3, with_body=False), True, None),
            ("body not an object", '{"head":{"message_type":3},"body":[1,2,3]}', True, None),
            ("oversized (1 MB) command", json.dumps(big_command), True, 64),
            ("deeply nested JSON", b"[" * 100000, False, None),
        ]
        agent = self.start_connected_agent()
        app = self.app()
        for name, payload, resets, write in cases:
            with self.subTest(name):
                drive_us = app.publish(agent.app2dev, FORWARD_100)
                drive = agent.wait_pwm_write(21, 66, drive_us)
                # 300 ms after the command ran, its countdown (stop at 400..500 ms) is well under way.
                sleep_until_us(drive["t_us"] + 300 * MS)
                bad_us = app.publish(agent.app2dev, payload)
                if write is not None:
                    agent.wait_pwm_write(21, write, bad_us)
                stop_us = self.assert_stop_sequence(agent, bad_us)
                delay_ms = (stop_us - drive["t_us"]) / MS
                if resets:
                    self.assertGreater(delay_ms, 610, "the stop should restart its countdown at the message")
                else:
                    self.assertLess(delay_ms, 610, "the message must not delay the stop that was due")
                self.assertEqual(len(agent.pwm_writes(21, 75, drive_us)), 1, "exactly one stop")
        self.assertTrue(agent.running(), agent.diagnostics())
        later_us = app.publish(agent.app2dev, FORWARD_120)
        agent.wait_pwm_write(21, 64, later_us)


class DriveOverLocalSocket(ScenarioCase):

    def test_socket_command_drives_and_invalid_json_does_not_block_the_next_connection(self):
        """The drive command written to the Unix socket moves the car; non-JSON is logged and the next write is served."""
        cloud = self.start_cloud(FakeCloud.config(["127.0.0.1"]))
        agent = self.start_agent(cloud.url)
        agent.wait_log(LOG_WORKERS_STARTED)

        sent_us = monotonic_us()
        agent.send_ipc(FORWARD_100)
        drive = agent.wait_pwm_write(21, 66, sent_us)
        stop_us = self.assert_stop_sequence(agent, drive["t_us"])
        self.assertTrue(400 * MS <= stop_us - drive["t_us"] <= 900 * MS)

        agent.send_ipc("definitely { not json")
        agent.wait_log(LOG_IPC_INVALID_JSON)
        sent_us = monotonic_us()
        agent.send_ipc(FORWARD_120)
        agent.wait_pwm_write(21, 64, sent_us)


if __name__ == "__main__":
    unittest.main()
