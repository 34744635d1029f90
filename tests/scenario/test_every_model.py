"""Every model code of the registry that drives pins, end to end: the code
selects its model, a command from the App acts on its outputs, and 500 ms of
App silence brings it to rest. The gimbals and the serial-bus models are in
test_every_model_devices.py."""

import unittest

from harness import ScenarioCase, drive_command, pin_command, sleep_until_us
from waits import wait_for

MS = 1000

# code: the command the App repeats
PIN_MODELS = {
    "0101": drive_command(1, 100), "0102": drive_command(1, 100), "0103": drive_command(1, 100),
    "0104": drive_command(1, 100), "0106": drive_command(1, 100), "0107": drive_command(1, 150),
    "0202": drive_command(1, 100), "0203": drive_command(1, 100), "0204": drive_command(1, 100),
    "0206": drive_command(1, 120), "0207": drive_command(1, 120), "0301": drive_command(1, 100),
    "0302": drive_command(1, 100), "0501": pin_command(5, 1),
}

# Outputs a model drives on its own timeline after selection, and the write
# that ends it: the command must come after, or that timeline's own change
# would be taken for the command's (102's action pins hold 80 for a second).
SETTLED_BY = {"0102": ("softPwmWrite", 5, 0)}


def outputs(agent, until_us=None):
    """The last value of every PWM output ((op, pin) -> value) up to until_us."""
    values = {}
    for e in agent.trace():
        if e["op"] in ("pwmWrite", "softPwmWrite") and (until_us is None or e["t_us"] < until_us):
            values[(e["op"], e["pin"])] = e["value"]
    return values


class EveryModel(ScenarioCase):

    def test_pin_models_act_and_rest(self):
        """Cars, tanks, boats and the robot dog: the command changes a PWM output, the silence stop puts every output it changed back where start-up left it."""
        for code, command in PIN_MODELS.items():
            with self.subTest(code):
                agent = self.start_connected_agent(model=code)
                agent.wait_log("判断成功了")
                if code in SETTLED_BY:
                    op, pin, value = SETTLED_BY[code]
                    wait_for(lambda: any((e["op"], e["pin"], e["value"]) == (op, pin, value) for e in agent.trace()),
                             5, f"{code}: the end of its start-up timeline")
                first_us, last_us = self.drive_then_fall_silent(agent, command)
                at_start = outputs(agent, first_us)
                # The stop, and for the ESC its brake before neutral.
                sleep_until_us(last_us + (1500 if code == "0107" else 900) * MS)
                changed = {k: v for k, v in outputs(agent, last_us + 300 * MS).items() if at_start.get(k, 0) != v}
                self.assertTrue(changed, f"{code}: the command changed no output")
                after = outputs(agent)
                for key in changed:
                    self.assertEqual(after[key], at_start.get(key, 0), f"{code}: {key} back at rest")
                self.assertTrue(agent.running(), agent.diagnostics())
                agent.stop()


if __name__ == "__main__":
    unittest.main()
