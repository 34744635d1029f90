"""How the agent starts and ends: the start-up rows in their order, the exit
status of a failed row for every model, the board library that must be there,
and the orderly stop on SIGTERM that leaves the vehicle at rest."""

import os
import time
import unittest

from harness import (EXIT_CLOUD_FAILED, LOG_CLOUD_FAILED, LOG_WORKERS_STARTED, FakeCloud, ScenarioCase,
                     closed_port_url, drive_command)

# Every model code of the registry, the reserved code and one unknown code.
MODEL_CODES = ["0101", "0102", "0103", "0104", "0105", "0106", "0107", "0201", "0202", "0203", "0204",
               "0206", "0207", "0301", "0302", "0401", "0403", "0404", "0405", "0406", "0501", "0502",
               "0999"]
EXIT_BOARD_FAILED = 254
EXIT_HARDWARE_IIC_FAILED = 249  # start-up step "hardware_iic" (-7 as an exit status)
# Bound on one agent's start-up up to its exit with 250. It catches an agent
# that never ends (a task of its model holding up the stop), not a slow
# machine: alone, an agent takes a second or two even on a loaded one.
CLOUD_FAILED_EXIT_S = 20
MS = 1000  # trace times are in µs


class StartUp(ScenarioCase):

    def test_rows_run_in_order_with_a_line_per_stage_change(self):
        """The start-up rows run in table order and each change of stage is announced once."""
        agent = self.start_connected_agent()
        agent.wait_log(LOG_WORKERS_STARTED)
        lines = agent.log_lines()
        # One line each row leaves, in the table's order, with the stage lines between them.
        expected = [
            "日志初始化成功",
            "app init stage: platform_driver",
            "app init stage: app",
            "读取到文件内容",
            "开始初始化了",
            "1:app2dev/",
            "app init stage: device_driver",
            "I2C 设备 sim 打开成功。",
            "该设备没有冷却",  # model 0101 has no turret to cool
            "app init stage: module_service",
            "HTTP Mode 2: 执行代码B",
            "http_mqtt_video_init success",
            "IPC Unix socket 服务已启动",
            "app init stage: runtime",
            LOG_WORKERS_STARTED,
        ]
        positions = []
        for text in expected:
            found = [i for i, line in enumerate(lines) if text in line]
            self.assertTrue(found, f"{text!r} missing\n{agent.diagnostics(60)}")
            positions.append(found[0])
        self.assertEqual(positions, sorted(positions), agent.diagnostics(60))
        stage_lines = [line.split("app init stage: ", 1)[1] for line in lines if "app init stage: " in line]
        self.assertEqual(stage_lines, ["platform_driver", "app", "device_driver", "module_service", "runtime"])

    def test_missing_i2c_overlay_is_added_and_the_board_rebooted(self):
        """A boot environment without the I2C overlay gets it (old file kept as .bak), the board is rebooted and start-up ends with 249."""
        original = "verbosity=1\noverlays=uart3\nrootdev=UUID=1234\n"
        agent = self.start_agent(self.start_cloud(FakeCloud.config(["127.0.0.1"])).url, boot_env=original)
        self.assertEqual(agent.wait_exit(timeout_s=15), EXIT_HARDWARE_IIC_FAILED, agent.diagnostics())
        with open(agent.boot_env_path) as f:
            self.assertEqual(f.read(), "verbosity=1\noverlays=uart3,i2c2-m1\nrootdev=UUID=1234\n")
        with open(agent.boot_env_path + ".bak") as f:
            self.assertEqual(f.read(), original)
        self.assertIn(["sudo", "reboot"], agent.fake_calls())
        self.assertEqual(agent.log_count("硬件iic初始化失败"), 1)
        self.assertEqual(sorted(os.listdir(os.path.dirname(agent.boot_env_path))),
                         ["orangepiEnv.txt", "orangepiEnv.txt.bak"], "no temporary file left behind")

    def test_every_model_code_exits_250_when_the_cloud_is_unreachable(self):
        """Whatever the model (and whatever tasks its selection started), three failed cloud requests end the agent with 250."""
        url = closed_port_url()
        # One agent at a time, each with the bound of a single agent: twenty-odd
        # started together on a small machine spend their time waiting for it.
        for code in MODEL_CODES:
            with self.subTest(code):
                agent = self.start_agent(url, model=code)
                self.assertEqual(agent.wait_exit(timeout_s=CLOUD_FAILED_EXIT_S), EXIT_CLOUD_FAILED, agent.diagnostics())
                self.assertEqual(agent.log_count(LOG_CLOUD_FAILED), 1, agent.diagnostics())

    def test_missing_board_library_ends_start_up(self):
        """Without a board_io setting the board's wiringPi library is required; its absence is fatal (254), never a silent simulator."""
        agent = self.start_agent(closed_port_url(), settings={"board_io": None})
        self.assertEqual(agent.wait_exit(timeout_s=10), EXIT_BOARD_FAILED, agent.diagnostics())
        self.assertEqual(agent.log_count("WiringPi setup failed!"), 1, agent.diagnostics())
        self.assertEqual(agent.log_count("开始初始化了"), 0, "no model is selected")


class OrderlyStop(ScenarioCase):

    def assert_stops_within(self, agent, limit_s):
        sent = time.monotonic()
        agent.terminate()
        status = agent.wait_exit(timeout_s=5)
        took = time.monotonic() - sent
        self.assertEqual(status, 0, agent.diagnostics())
        self.assertLess(took, limit_s, f"stop took {took:.2f} s")
        self.assertEqual(agent.log_count("agent stopped"), 1, agent.diagnostics())

    def test_sigterm_mid_drive_leaves_the_rest_values_and_exits_0(self):
        """SIGTERM while the car drives writes the model's resting values to throttle and steering, then exits 0 within a second."""
        # (model, resting throttle counts on pin 21, resting steering counts on pin 2)
        for model, throttle_rest, steering_rest in [("0101", 75, 75), ("0102", 0, 75)]:
            with self.subTest(model):
                agent = self.start_connected_agent(model=model)
                agent.wait_log(LOG_WORKERS_STARTED)
                app = self.app()
                sent_us = app.publish(agent.app2dev, drive_command(1, 100))
                drive = agent.wait_pwm_write(21, None, sent_us)
                self.assertNotEqual(drive["value"], throttle_rest, "the command moved the throttle")
                term_us = drive["t_us"]
                self.assert_stops_within(agent, 1.0)
                last = {}
                for e in agent.trace():
                    if e["op"] == "pwmWrite" and e["t_us"] >= term_us:
                        last[e["pin"]] = e["value"]
                self.assertEqual(last.get(21), throttle_rest, f"throttle left at {last.get(21)}")
                self.assertEqual(last.get(2), steering_rest, f"steering left at {last.get(2)}")

    def test_sigterm_during_start_up_exits_0(self):
        """A stop asked for while start-up waits for the device number ends the agent at once with 0."""
        agent = self.start_agent(closed_port_url(), device_file_content=False)
        agent.wait_log("等待中")
        self.assert_stops_within(agent, 1.0)


if __name__ == "__main__":
    unittest.main()
