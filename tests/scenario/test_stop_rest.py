"""Stop means rest, for every model that has a background task or a serial
loop: the test drives the vehicle into its task, sends SIGTERM, and reads the
board trace (and the serial controller's line): the outputs are sealed and
the rest values written within 100 ms of the signal, no task wrote anything
after that (the seal refused nothing), the last write to each output named
below is its rest value, and the agent exits 0 within a second."""

import os
import time
import unittest

from cloud_mqtt import CloudParticipant
from harness import ScenarioCase, closed_port_url, drive_command, envelope, monotonic_us, pin_command, wait_for
from phone_side import PhoneSide
from serial_peer import LOCATOR_STOP, SerialPeer

MS = 1000  # trace times are in µs
REST_BUDGET_US = 100 * MS
EXIT_BUDGET_S = 1.0
NEUTRAL = 75
RIDE_ON_ALL_OFF = bytes.fromhex("0001FF0002FF0003FF0004FF")
# Model 0107's ESC takes neutral after forward as "coast": its stop brakes
# (55 on pin 21) for 100 ms before neutral. The brake must begin within the
# rest budget; neutral, the last write, comes once the brake has run.
ESC_BRAKE = 55
ESC_BRAKE_US = 100 * MS
VOLTS_70_DEGREES = 70 * 5.05 / 360
JOYSTICK_RIGHT = envelope(7, {"joystick_ctrl": {"x": 1, "y": 0, "r": 1}})
WHEEL_FORWARD = envelope(6, {"pwm_ctrl": {"type": 1, "mode": 1, "val": 150}, "pin_setctrl": {}})


def pwm(pin, value):
    return ("pwmWrite", pin, value)


def soft(pin, value):
    return ("softPwmWrite", pin, value)


def writes(agent, op, pin, since_us=0):
    return [e for e in agent.trace() if e["op"] == op and e["pin"] == pin and e["t_us"] >= since_us]


# --- how each case drives its model into the task it tests --------------------
# Each returns once the task is running (the moment to send SIGTERM).

def drive_routine(case, agent, app):
    """Model 0101 running a routine: forward 100 (66 on pin 21) from the routine's own clock."""
    cloud = CloudParticipant(case.broker, number=agent.number)
    case.addCleanup(cloud.close)
    case.broker.wait_subscribed("ser2dev/" + agent.number)
    cloud.send(envelope(2026, {"switch_status": 1, "config": [
        {"action_id": 3, "action": [{"combination": 1, "speed": 100}]}]}))
    on_us = monotonic_us()
    cloud.send(envelope(2025, {"switch_status": 1, "interval": 5000, "id_run": [3], "run_cool": [0],
                               "timed_run": [4000]}))
    agent.wait_pwm_write(21, 66, on_us)


def drive_pin27_action(case, agent, app):
    """Model 0102: forward, then the pin-27 action in its first phase (pin 7 at 80)."""
    agent.wait_log("判断成功了")
    time.sleep(1.2)  # the action's start phase must end before it takes a request
    app.publish(agent.app2dev, drive_command(1, 100))
    sent_us = app.publish(agent.app2dev, pin_command(27, 1))
    wait_for(lambda: [e for e in writes(agent, "softPwmWrite", 7, sent_us) if e["value"] == 80], 5,
             "the pin-27 action's first phase")


def drive_forward(value_pin21=None):
    def drive(case, agent, app):
        sent_us = app.publish(agent.app2dev, drive_command(1, 100))
        if value_pin21 is not None:
            agent.wait_pwm_write(21, value_pin21, sent_us)
    return drive


def drive_esc_braking(case, agent, app):
    """Model 0107 going forward (82 on pin 21): the stop must brake (55) before neutral."""
    sent_us = app.publish(agent.app2dev, drive_command(1, 150))
    agent.wait_pwm_write(21, 82, sent_us)


def drive_recoil(case, agent, app):
    """Model 0202: a shot backs the tank off (67 on pin 2) on the recoil task."""
    agent.wait_log("using 202 shot init")
    fire_us = app.publish(agent.app2dev, pin_command(27, 1))
    agent.wait_pwm_write(2, 67, fire_us)


def drive_angle_limit(case, agent, app):
    """Model 0203: the first pin command starts the turret's angle-limit task."""
    sent_us = app.publish(agent.app2dev, drive_command(1, 100))
    app.publish(agent.app2dev, pin_command(24, 1))
    agent.wait_log("limit task started.")
    agent.wait_pwm_write(21, None, sent_us)


def drive_hit_recoil(case, agent, app):
    """Model 0204: a shot starts the turret task, a hit on input 12 makes it recoil (67 on pin 2)."""
    app.publish(agent.app2dev, pin_command(27, 1))
    agent.wait_log("线程池打开")
    time.sleep(0.3)
    hit_us = monotonic_us()
    with open(agent.inputs_path + ".tmp", "w") as f:
        f.write("12 0\n")
    os.replace(agent.inputs_path + ".tmp", agent.inputs_path)
    agent.wait_pwm_write(2, 67, hit_us)


def drive_wheel(case, agent, app):
    """Model 0302: the steering wheel, re-applied by the 25 ms steering tick."""
    sent_us = app.publish(agent.app2dev, WHEEL_FORWARD)
    wait_for(lambda: writes(agent, "softPwmWrite", 12, sent_us), 5, "the wheel's motor write")


def drive_gimbal(case, agent, app):
    """Model 0401: the joystick moves the pan servo through the gimbal task."""
    sent_us = app.publish(agent.app2dev, JOYSTICK_RIGHT)
    agent.wait_pwm_write(2, 75, sent_us)


def wait_serial(expected):
    def drive(case, agent, app):
        case.peer.wait_received(expected)
    return drive


def drive_serial(expected):
    def drive(case, agent, app):
        sent_us = app.publish(agent.app2dev, drive_command(1, 100))
        case.peer.wait_received(expected, sent_us)
    return drive


# name, model, agent options, controller on the serial line, how to drive it,
# the rest values the Part gives (last write per output), the controller's
# last bytes.
CASES = [
    ("routine on 0101", "0101", {}, None, drive_routine, [pwm(21, NEUTRAL), pwm(2, NEUTRAL)], None),
    ("0102 pin-27 action", "0102", {}, None, drive_pin27_action,
     [pwm(21, 0), pwm(2, NEUTRAL), soft(5, 0), soft(7, 0)], None),
    ("0105 serial controller", "0105", {}, "ride_on_car", drive_serial(b"\x00\xf1\xff"), [], RIDE_ON_ALL_OFF),
    ("0107 braking", "0107", {}, None, drive_esc_braking, [pwm(21, NEUTRAL), pwm(2, NEUTRAL)], None),  # see ESC_*
    ("0202 recoil", "0202", {"adc": {0: 4.8, 1: 5.0, 2: VOLTS_70_DEGREES}}, None, drive_recoil,
     [pwm(21, NEUTRAL), pwm(2, NEUTRAL)], None),
    ("0203 angle limit", "0203", {"adc": {0: 4.8, 1: 5.0, 2: VOLTS_70_DEGREES}}, None, drive_angle_limit,
     [pwm(21, NEUTRAL), pwm(2, NEUTRAL)], None),
    ("0204 hit and recoil", "0204", {}, None, drive_hit_recoil, [pwm(21, NEUTRAL), pwm(2, NEUTRAL)], None),
    ("0301 boat", "0301", {}, None, drive_forward(), [pwm(21, NEUTRAL), pwm(2, NEUTRAL)], None),
    ("0302 steering wheel", "0302", {}, None, drive_wheel,
     [pwm(21, 0), pwm(2, 0), soft(11, 0), soft(12, 0), soft(14, 0), soft(20, 0)], None),
    ("0401 gimbal task", "0401", {}, None, drive_gimbal, [], None),
    ("0403 locator", "0403", {}, "locator", wait_serial(bytes.fromhex("0110003B0001020004A318")), [], LOCATOR_STOP),
    ("0502 arm", "0502", {}, "arm", drive_serial(b"$QJ!"), [], b"$TZ!$DST!"),
]


def sigterm_and_check_rest(case, agent, rest, peer=None, serial_rest=None):
    """Sends SIGTERM and checks the stop: exit 0 within a second, one seal,
    nothing refused after it, the rest values last and all written within
    100 ms of the signal. Returns (rest ms, exit ms) after the signal."""
    term_us = monotonic_us()
    agent.terminate()
    status = agent.wait_exit(timeout_s=5)
    took_s = (monotonic_us() - term_us) / 1e6
    case.assertEqual(status, 0, agent.diagnostics())
    case.assertLessEqual(took_s, EXIT_BUDGET_S, f"exit {took_s * 1000:.0f} ms after SIGTERM")

    trace = agent.trace()
    seals = [e for e in trace if e["op"] == "seal"]
    case.assertEqual(len(seals), 1, agent.diagnostics())
    seal_us = seals[0]["t_us"]
    refused = [e for e in trace if e["op"].startswith("refused:")]
    case.assertEqual(refused, [], "a task still wrote after the rest: it was not joined first")
    after_seal = [e for e in trace if e["t_us"] >= seal_us and e["op"] != "seal"]
    last_rest_us = max([seal_us] + [e["t_us"] for e in after_seal])
    budget_us = REST_BUDGET_US
    brakes = [e for e in trace if e["op"] == "pwmWrite" and e["pin"] == 21 and e["value"] == ESC_BRAKE
              and e["t_us"] >= term_us]
    if brakes:
        case.assertLessEqual(brakes[0]["t_us"] - term_us, REST_BUDGET_US,
                             f"the ESC's brake began {(brakes[0]['t_us'] - term_us) / MS:.0f} ms after SIGTERM")
        budget_us += ESC_BRAKE_US
    case.assertLessEqual(last_rest_us - term_us, budget_us,
                         f"rest written {(last_rest_us - term_us) / MS:.0f} ms after SIGTERM")
    for op, pin, value in rest:
        done = [e for e in trace if e["op"] == op and e["pin"] == pin]
        case.assertTrue(done, f"{op} {pin} never written")
        case.assertEqual(done[-1]["value"], value, f"{op} {pin} left at {done[-1]['value']}")
        case.assertGreaterEqual(done[-1]["t_us"], term_us, f"{op} {pin}: its rest comes from the stop")
    if serial_rest is not None:
        since_term = peer.received(term_us)
        case.assertTrue(since_term.endswith(serial_rest), f"the line's last bytes: {since_term[-24:]!r}")
        arrived_us = wait_for(lambda: peer.arrival_of(serial_rest, term_us), 1, "the stop frames")
        case.assertLessEqual(arrived_us - term_us, REST_BUDGET_US,
                             f"stop frames {(arrived_us - term_us) / MS:.0f} ms after SIGTERM")
        last_rest_us = max(last_rest_us, arrived_us)
    return (last_rest_us - term_us) / MS, took_s * 1000


class RestLast(ScenarioCase):

    def test_sigterm_in_a_task_leaves_every_output_at_rest_within_100_ms(self):
        """Each model with a task or serial loop, driven into it, then SIGTERM: rest last, within 100 ms, exit 0 within 1 s."""
        for name, model, options, controller, drive, rest, serial_rest in CASES:
            with self.subTest(name):
                self.peer = None
                if controller:
                    self.peer = SerialPeer(controller)
                    self.addCleanup(self.peer.close)
                    options = dict(options, serial_device=self.peer.path)
                agent = self.start_connected_agent(model=model, **options)
                drive(self, agent, self.app())
                rest_ms, exit_ms = sigterm_and_check_rest(self, agent, rest, self.peer, serial_rest)
                print(f"{name}: rest {rest_ms:.1f} ms, exit {exit_ms:.0f} ms after SIGTERM")
                agent.stop()


CAR_REST = [pwm(21, NEUTRAL), pwm(2, NEUTRAL)]


class RestFirst(ScenarioCase):
    """Hardware PWM keeps its last pulse when the process dies: a restarted
    agent writes the rest values before any wait of its start-up."""

    def test_restart_after_a_crash_mid_drive_rests_within_a_second(self):
        """kill -9 while 0101 drives (66 on pin 21), restart with the real start-up waits: 75 on pin 21 within 1 s."""
        agent = self.start_connected_agent(model="0101")
        sent_us = self.app().publish(agent.app2dev, drive_command(1, 100))
        agent.wait_pwm_write(21, 66, sent_us)
        agent.stop()  # SIGKILL: no stop path runs
        self.assertEqual(agent.pwm_writes(21)[-1]["value"], 66, "the throttle is left driving")

        agent.settings["skip_startup_waits"] = "false"
        restart_us = monotonic_us()
        agent.start()
        rest = agent.wait_pwm_write(21, NEUTRAL, restart_us, timeout_s=5)
        steering = agent.wait_pwm_write(2, NEUTRAL, restart_us, timeout_s=5)
        print(f"restart: throttle at rest {(rest['t_us'] - restart_us) / MS:.0f} ms after the start")
        self.assertLessEqual(rest["t_us"] - restart_us, 1000 * MS)
        self.assertLessEqual(steering["t_us"] - restart_us, 1000 * MS)
        self.assertIn("rest values written for device " + agent.number, agent.stderr_text())

    def test_no_device_number_writes_nothing_at_start(self):
        """Without a device number there is no model to rest: nothing is written while start-up waits for one."""
        agent = self.start_agent(closed_port_url(), device_file_content=False)
        agent.wait_log("等待中")
        moved = [e for e in agent.trace() if e["op"] not in ("wiringPiSetup", "digitalRead")]
        self.assertEqual(moved, [])


class RestLastWithTheNativePush(ScenarioCase):
    """Model 0101 with the native push on: the slow video teardown must not
    hold the rest up."""

    def start_pushing_agent(self, phone, camera):
        self.addCleanup(phone.close)
        return self.start_connected_agent(model="0101", settings=phone.agent_settings(camera))

    def drive_now(self, agent):
        app = self.app()
        sent_us = app.publish(agent.app2dev, drive_command(1, 100))
        agent.wait_pwm_write(21, 66, sent_us)

    def test_sigterm_while_the_camera_warms_up(self):
        """A camera that gives no frame keeps the push in its 8 s warm-up; SIGTERM mid-drive still rests within 100 ms and exits within 1 s."""
        agent = self.start_pushing_agent(PhoneSide(), "stalled-test")
        agent.wait_log("mpp_h264_source: waiting for the first frame", timeout_s=30)
        self.drive_now(agent)
        rest_ms, exit_ms = sigterm_and_check_rest(self, agent, CAR_REST)
        print(f"camera warming up: rest {rest_ms:.1f} ms, exit {exit_ms:.0f} ms after SIGTERM")

    def test_sigterm_while_a_phone_clip_plays(self):
        """A ten-second clip from the phone is playing; SIGTERM mid-drive kills it, rests within 100 ms and exits within 1 s."""
        phone = PhoneSide(clip_buffers=430)  # about ten seconds of tone
        agent = self.start_pushing_agent(phone, "test")
        agent.wait_log("WebSocket connected dev=", timeout_s=30)
        phone.open_page(agent.number)
        wait_for(lambda: phone.report().get("framesDecoded", 0) > 0, 40, "frames decoded by the phone")
        phone.control("send_clip")
        agent.wait_log("libdatachannel: playing", timeout_s=20)
        self.drive_now(agent)
        rest_ms, exit_ms = sigterm_and_check_rest(self, agent, CAR_REST)
        self.assertEqual(agent.log_count("libdatachannel: phone audio played"), 0, "the clip was cut, not awaited")
        print(f"phone clip playing: rest {rest_ms:.1f} ms, exit {exit_ms:.0f} ms after SIGTERM")


if __name__ == "__main__":
    unittest.main()
