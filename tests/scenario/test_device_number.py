"""Changing the device number over MQTT (message 2002): the old file is backed
up, the new number written and the board rebooted; unsafe dates change nothing."""

import os
import unittest

from harness import ScenarioCase, drive_command, envelope, wait_for


class DeviceNumberChange(ScenarioCase):

    def reboot_calls(self, agent):
        return [argv for argv in agent.fake_calls() if argv == ["sudo", "reboot"]]

    def test_change_backs_up_writes_and_reboots_but_refuses_unsafe_dates(self):
        """2002 replaces the number, keeps a dated backup and reboots; dates like ".." change nothing."""
        agent = self.start_connected_agent()
        app = self.app()
        old_content = agent.device_file_content
        new_number = "01010000000099"

        for date in ["..", ".", "2024/0101120"]:
            app.publish(agent.app2dev, envelope(2002, {"id": new_number, "date": date}))
        # Messages from one client are handled in order: once this command has
        # moved the car, the three refusals above are done.
        sent_us = app.publish(agent.app2dev, drive_command(1, 100))
        agent.wait_pwm_write(21, 66, sent_us)
        with open(agent.device_file) as f:
            self.assertEqual(f.read(), old_content)
        self.assertFalse(os.path.exists(agent.backup_dir) and os.listdir(agent.backup_dir))
        self.assertEqual(self.reboot_calls(agent), [])

        app.publish(agent.app2dev, envelope(2002, {"id": new_number, "date": "202401011200"}))
        wait_for(lambda: self.reboot_calls(agent), 10, "sudo reboot from the 2002 handler")
        with open(agent.device_file) as f:
            self.assertEqual(f.read(), new_number)
        self.assertEqual(os.listdir(agent.backup_dir), ["Deviceld.txt.202401011200"])
        with open(os.path.join(agent.backup_dir, "Deviceld.txt.202401011200")) as f:
            self.assertEqual(f.read(), old_content)
        self.assertEqual(len(self.reboot_calls(agent)), 1)


if __name__ == "__main__":
    unittest.main()
