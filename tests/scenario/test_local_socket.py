"""The local command socket lives in the shared /tmp, where any user can put
something at its path first. The agent then runs on with its other
transports, leaves that thing alone, and serves the socket once the path is
free again, without a restart."""

import os
import unittest

from harness import Agent, FakeCloud, ScenarioCase, drive_command, monotonic_us, wait_for

FORWARD_100 = drive_command(1, 100)  # model 0101: 66 counts on pin 21
FORWARD_120 = drive_command(1, 120)  # model 0101: 64 counts on pin 21


class TakenSocketPath(ScenarioCase):

    def test_a_directory_at_the_socket_path_neither_stops_the_agent_nor_is_removed(self):
        """A folder at the socket path: MQTT drives, the folder stays; once it is gone the socket serves."""
        cloud = self.start_cloud(FakeCloud.config(["127.0.0.1"]))
        agent = Agent(api_base_url=cloud.url, number=self.fresh_number(), broker_port=self.broker.port)
        self.addCleanup(agent.stop)
        theirs = os.path.join(agent.socket_path, "theirs.txt")
        os.makedirs(agent.socket_path)
        with open(theirs, "w") as f:
            f.write("not the agent's\n")
        agent.start()
        self.broker.wait_subscribed(agent.app2dev)

        sent_us = self.app().publish(agent.app2dev, FORWARD_100)
        agent.wait_pwm_write(21, 66, sent_us)
        self.assertTrue(agent.running(), agent.diagnostics())
        with open(theirs) as f:
            self.assertEqual(f.read(), "not the agent's\n", "the folder and its file are left alone")

        os.remove(theirs)
        os.rmdir(agent.socket_path)

        def sent_over_socket():
            try:
                agent.send_ipc(FORWARD_120)
                return monotonic_us()
            except OSError:
                return None

        sent_us = wait_for(sent_over_socket, 10, "the local socket after its path was freed")
        agent.wait_pwm_write(21, 64, sent_us - 200_000)
        self.assertEqual(agent.log_count("IPC Unix socket 服务已启动"), 1)


if __name__ == "__main__":
    unittest.main()
