"""Model 0107, the car with a hobby ESC, end to end: a forward command from the
App drives pin 21 at once, and the stop after 500 ms without commands brakes
before it goes to neutral, as the ESC needs, with the ESC thread's own ticks
in between."""

import unittest

from harness import ScenarioCase, drive_command, sleep_until_us

FORWARD_150 = drive_command(1, 150)  # 1652 us: 82 counts on pin 21
MS = 1000  # trace times are in µs


class EscOverMqtt(ScenarioCase):

    def test_forward_then_silence_brakes_for_100_ms_then_holds_neutral(self):
        """Forward 150 writes 82 at once; 500 ms of silence give 55 for at least 100 ms, then 75."""
        agent = self.start_connected_agent(model="0107")
        app = self.app()

        sent_us = app.publish(agent.app2dev, FORWARD_150)
        drive = agent.wait_pwm_write(21, 82, sent_us)
        brake = agent.wait_pwm_write(21, 55, drive["t_us"], timeout_s=3)
        neutral = agent.wait_pwm_write(21, 75, brake["t_us"], timeout_s=3)
        sleep_until_us(neutral["t_us"] + 300 * MS)

        moved = [e for e in agent.pwm_writes(21, since_us=sent_us) if e["value"] != 75]
        self.assertEqual(moved[0], drive, "the first pulse off neutral is the drive pulse itself, not a ramp")
        silence_ms = (brake["t_us"] - drive["t_us"]) / MS
        self.assertTrue(400 <= silence_ms <= 900, f"the brake came {silence_ms:.0f} ms after the command")
        brake_ms = (neutral["t_us"] - brake["t_us"]) / MS
        self.assertTrue(100 <= brake_ms <= 400, f"the brake lasted {brake_ms:.0f} ms")

        driving = [e["value"] for e in agent.pwm_writes(21, since_us=drive["t_us"]) if e["t_us"] < brake["t_us"]]
        self.assertEqual(set(driving), {82}, "only the drive pulse until the brake")
        self.assertGreater(len(driving), 10, "the ESC thread rewrites the pulse every 20 ms")
        braking = [e["value"] for e in agent.pwm_writes(21, since_us=brake["t_us"]) if e["t_us"] < neutral["t_us"]]
        self.assertEqual(set(braking), {55})
        after = [e["value"] for e in agent.pwm_writes(21, since_us=neutral["t_us"])]
        self.assertEqual(set(after), {75}, "neutral is held once the brake has ended")
        steering = agent.pwm_writes(2, since_us=brake["t_us"] - 5 * MS)
        self.assertTrue(steering and steering[0]["value"] == 75, "the stop centres the steering")


if __name__ == "__main__":
    unittest.main()
