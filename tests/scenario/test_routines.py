"""Autonomous routines end to end on model 0101: the cloud configures an
action (2026) and a routine (2025) over MQTT, the agent asks for its
configuration once (3019), replies to every switch (3018), runs the routine
on its own clock without the App, and manual driving ends it with one stop.
Forward 100 is 66 counts on pin 21, rest is 75."""

import json
import unittest

from harness import FakeCloud, ScenarioCase, drive_command, envelope, monotonic_us, sleep_until_us, wait_for
from cloud_mqtt import CloudParticipant

MS = 1000
FORWARD = 66
REST = 75


def action(action_id, entries):
    return envelope(2026, {"switch_status": 1, "config": [
        {"action_id": action_id, "action": [{"combination": c, "speed": s} for c, s in entries]}]})


def routine(switch, ids, waits, runs, interval):
    return envelope(2025, {"switch_status": switch, "interval": interval, "id_run": ids, "run_cool": waits,
                           "timed_run": runs})


class Routines(ScenarioCase):

    def start(self):
        number = self.fresh_number("0101")
        cloud = CloudParticipant(self.broker, number=number)
        self.addCleanup(cloud.close)
        agent = self.start_connected_agent(model="0101", number=number)
        # The cloud's topic is subscribed after the App's: a message sent in
        # between would be lost.
        self.broker.wait_subscribed("ser2dev/" + number)
        return agent, cloud

    def writes(self, agent, value, since_us, until_us=None):
        return [e for e in agent.pwm_writes(21, value, since_us) if until_us is None or e["t_us"] < until_us]

    def test_timeline_of_one_step_repeats_after_the_interval(self):
        """Action 3 (forward 100), wait 1000, run 2000, interval 5000: forward from 1 s to 3 s, one stop, forward again at 9 s; no silence stop in between."""
        agent, cloud = self.start()
        cloud.wait_type(3019, timeout_s=15)
        self.assertEqual(cloud.of_type(3019)[0][2]["body"], {"cmd": "device_control_demand_date", "status": 1})
        cloud.send(action(3, [(1, 100)]))
        on_us = monotonic_us()
        cloud.send(routine(1, [3], [1000], [2000], 5000))
        reply = cloud.wait_type(3018)[0][2]
        self.assertEqual(reply["body"], {"cmd": "device_mycontrol", "switch_reply_status": 1})

        first = agent.wait_pwm_write(21, FORWARD, on_us, timeout_s=3)
        self.assertTrue(950 * MS <= first["t_us"] - on_us <= 1300 * MS, f"{(first['t_us'] - on_us) / MS:.0f} ms")
        stop = agent.wait_pwm_write(21, REST, first["t_us"], timeout_s=4)
        self.assertTrue(2950 * MS <= stop["t_us"] - on_us <= 3300 * MS, f"{(stop['t_us'] - on_us) / MS:.0f} ms")
        forwards = self.writes(agent, FORWARD, on_us, stop["t_us"])
        self.assertGreater(len(forwards), 50, "the step's command every 20 ms tick")
        self.assertLess(len(forwards), 130, "one pass per tick, not a spinning loop")
        again = agent.wait_pwm_write(21, FORWARD, stop["t_us"], timeout_s=8)
        self.assertTrue(8950 * MS <= again["t_us"] - on_us <= 9400 * MS, f"{(again['t_us'] - on_us) / MS:.0f} ms")
        self.assertEqual(len(self.writes(agent, REST, first["t_us"], again["t_us"])), 1, "one stop per step")
        self.assertEqual(agent.log_count("自控配置初始化成功"), 1)

    def test_manual_drive_ends_the_routine_with_one_stop_and_switch_two_updates(self):
        """A message 3 during the routine switches it off: one stop from the routine, no more routine commands; switch 2 replies with the switch."""
        agent, cloud = self.start()
        cloud.send(action(4, [(1, 100)]))
        on_us = monotonic_us()
        cloud.send(routine(1, [4], [0], [60000], 1000))
        agent.wait_pwm_write(21, FORWARD, on_us, timeout_s=3)
        cloud.send(routine(2, [4], [0], [60000], 2000))
        replies = cloud.wait_type(3018, count=2)
        self.assertEqual(replies[1][2]["body"]["switch_reply_status"], 1)

        app_us = self.app().publish(agent.app2dev, drive_command(1, 120))
        agent.wait_pwm_write(21, 64, app_us)
        stop = agent.wait_pwm_write(21, REST, app_us, timeout_s=2)
        self.assertLess(stop["t_us"] - app_us, 300 * MS, "the routine task stops the car at once")
        sleep_until_us(stop["t_us"] + 350 * MS)  # before the App-silence stop
        self.assertEqual(len(self.writes(agent, REST, app_us)), 1, "exactly one stop")
        self.assertEqual(self.writes(agent, FORWARD, stop["t_us"]), [], "the routine no longer drives")

    def test_three_entry_action_drives_and_switches_pins_every_pass(self):
        """Action 5 = forward 100, pin 26 on, pin 27 off: each pass writes all three."""
        agent, cloud = self.start()
        cloud.send(action(5, [(1, 100), (26, 1), (27, 0)]))
        on_us = monotonic_us()
        cloud.send(routine(1, [5], [0], [1000], 60000))
        agent.wait_pwm_write(21, FORWARD, on_us, timeout_s=3)
        sleep_until_us(on_us + 600 * MS)
        ops = [(e["op"], e["pin"], e["value"]) for e in agent.trace() if e["t_us"] >= on_us]
        passes = ops.count(("pwmWrite", 21, FORWARD))
        self.assertGreater(passes, 10)
        self.assertGreaterEqual(ops.count(("digitalWrite", 26, 1)), passes - 1)
        self.assertGreaterEqual(ops.count(("digitalWrite", 27, 0)), passes - 1)
        cloud.send(routine(0, [], [], [], 0))

    def test_malformed_bodies_leave_the_agent_running_and_the_tables_intact(self):
        """Wrong types, 1000-item arrays and ids out of range are survived; the action configured before still runs."""
        agent, cloud = self.start()
        cloud.send(action(6, [(1, 100)]))
        thousand = list(range(1000))
        bad = [
            envelope(2025, {"switch_status": "1"}),
            envelope(2025, {"switch_status": 2, "interval": "soon", "id_run": {"x": 1}, "run_cool": [None]}),
            envelope(2025, {"switch_status": 2, "id_run": thousand, "run_cool": thousand, "timed_run": thousand}),
            envelope(2026, {"switch_status": 1, "config": [{"action_id": 100, "action": [{"combination": 4,
                                                                                            "speed": 9}]}]}),
            envelope(2026, {"switch_status": 1, "config": [{"action_id": -1}, {"action_id": "6"}, 7, None]}),
            envelope(2026, {"switch_status": 1, "config": [{"action_id": 9, "action": [
                {"combination": 1, "speed": i} for i in range(1000)]}]}),
            envelope(2026, {"switch_status": 1, "config": thousand}),
            envelope(2026, "not an object"),
            '{"head":{"message_type":2025},"body":' + "[" * 5000 + "]" * 5000 + "}",
        ]
        for payload in bad:
            cloud.send(payload)
        on_us = monotonic_us()
        cloud.send(routine(1, [6], [0], [500], 60000))
        agent.wait_pwm_write(21, FORWARD, on_us, timeout_s=3)
        agent.wait_pwm_write(21, REST, on_us, timeout_s=3)
        self.assertTrue(agent.running(), agent.diagnostics())


if __name__ == "__main__":
    unittest.main()
