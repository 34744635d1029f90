"""The turret tank 0202 end to end: a shot from the App feeds the gun and
makes the tank recoil, the silence stop puts the drive channels back at
neutral, and the turret's angle limit, read from the simulated converter,
switches off the turn output after every command."""

import unittest

from harness import ScenarioCase, envelope, wait_for

MS = 1000  # trace times are in µs
# Converter channel 2 in volts for a turret at 170°: 5.05 V is the whole turn.
VOLTS_170_DEGREES = 170 * 5.05 / 360
VOLTS_70_DEGREES = 70 * 5.05 / 360
# Model 0202's recoil: backward at 90, grade 0, is 67 counts on pin 2.
RECOIL_BACK = 67
NEUTRAL = 75


def pin_command(pin, val):
    return envelope(4, {"pwm_ctrl": {}, "pin_setctrl": {"pin": pin, "val": val}})


def soft_writes(agent, since_us, pin=None):
    return [e for e in agent.trace() if e["op"] == "softPwmWrite" and e["t_us"] >= since_us
            and (pin is None or e["pin"] == pin)]


def wait_soft_write(agent, pin, value, since_us, timeout_s=5):
    found = wait_for(lambda: [e for e in soft_writes(agent, since_us, pin) if e["value"] == value], timeout_s,
                     f"softPwmWrite {pin}={value}")
    return found[0]


class TankTurret(ScenarioCase):

    def test_shot_feeds_the_gun_recoils_and_the_silence_stop_rests_the_channels(self):
        """A shot on 0202 feeds the gun (pin 27 at 30), backs the tank off on pin 2, then the stop command; the silence stop leaves both channels at 75."""
        agent = self.start_connected_agent(model="0202", adc={0: 4.8, 1: 5.0, 2: VOLTS_70_DEGREES})
        app = self.app()
        agent.wait_log("using 202 shot init")

        fire_us = app.publish(agent.app2dev, pin_command(27, 1))
        feed = wait_soft_write(agent, 27, 30, fire_us)
        back = agent.wait_pwm_write(2, RECOIL_BACK, fire_us)
        halt = agent.wait_pwm_write(2, NEUTRAL, back["t_us"])
        self.assertLessEqual(feed["t_us"], back["t_us"], "the feed comes with the command, the recoil after it")
        agent.wait_log("线程池打开")

        # The silence stop switches every turret output off, pin 27 included.
        stop = wait_soft_write(agent, 27, 0, halt["t_us"])
        self.assertTrue(400 * MS <= stop["t_us"] - fire_us <= 1500 * MS,
                        f"stop {(stop['t_us'] - fire_us) / MS:.0f} ms after the shot")
        backs = agent.pwm_writes(2, RECOIL_BACK, fire_us)
        self.assertTrue(all(e["t_us"] < halt["t_us"] for e in backs), "backward only before the stop command")
        # The recoil backs off for at least 100 ms, unless a busy machine started
        # it so late that the silence stop (500 ms after the shot) ends it first.
        backward_ms = (halt["t_us"] - back["t_us"]) / MS
        cut_by_silence = halt["t_us"] - fire_us >= 450 * MS
        self.assertTrue(100 <= backward_ms <= 1000 or (cut_by_silence and backward_ms <= 1000),
                        f"backward for {backward_ms:.0f} ms, {(back['t_us'] - fire_us) / MS:.0f} ms after the shot")
        for pin in (21, 2):
            self.assertEqual(agent.pwm_writes(pin, since_us=fire_us)[-1]["value"], NEUTRAL, f"pin {pin} at rest")
        self.assertEqual(agent.log_count("线程池打开"), 1)

    def test_turret_in_its_limit_zone_has_the_turn_output_switched_off(self):
        """With the potentiometer at 170°, the angle-limit task keeps pin 5 off, and every switched-on turret command is followed by pin 5 off."""
        agent = self.start_connected_agent(model="0202", adc={0: 4.8, 1: 5.0, 2: VOLTS_170_DEGREES})
        app = self.app()

        first_us = app.publish(agent.app2dev, pin_command(24, 1))  # the first pin command starts the task
        wait_soft_write(agent, 5, 0, first_us)
        agent.wait_log("limit task started.")

        command_us = app.publish(agent.app2dev, pin_command(24, 1))
        on = wait_soft_write(agent, 24, 30, command_us)
        after = wait_for(lambda: [e for e in soft_writes(agent, on["t_us"]) if e is not on and e != on], 5,
                         "the write after the command's")
        self.assertEqual((after[0]["pin"], after[0]["value"]), (5, 0))


if __name__ == "__main__":
    unittest.main()
