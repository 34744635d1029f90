"""Start-up against the cloud's device API: which brokers the agent uses for
each kind of answer, and the exit when the cloud cannot be reached or trusted."""

import unittest

from harness import (EXIT_CLOUD_FAILED, LOG_CLOUD_FAILED, FakeCloud, ScenarioCase, closed_port_url)


def init_result(success, failure, total):
    return f"MQTT初始化结果: success={success} failure={failure} total={total}"


class CloudConfiguration(ScenarioCase):

    def test_answer_selects_brokers(self):
        """Each getConfig answer gives the broker set the pool starts with."""
        eleven = ["127.0.0.1", "localhost"] * 5 + ["eleven.invalid", "twelve.invalid"]
        both = {"127.0.0.1", "localhost"}
        # (name, answer, default broker, pool result line, hosts the clients connect to).
        # Where the default broker is 127.0.0.1, a connection to it proves the defaults
        # were applied; where it is not, the test's broker is reached only through the answer.
        cases = [
            ("code 200 with two brokers", FakeCloud.config(["127.0.0.1", "localhost"]), "mqtt.invalid",
             init_result(2, 0, 2), both),
            ("code 500 with a message", FakeCloud.config(["localhost"], code=500, message="device unknown"),
             "127.0.0.1", init_result(1, 0, 1), {"127.0.0.1"}),
            ("body not JSON", "<html>bad gateway</html>", "127.0.0.1", init_result(0, 0, 0), set()),
            ("more than ten brokers", FakeCloud.config(eleven), "mqtt.invalid", init_result(10, 0, 10), both),
        ]
        for name, answer, default_broker, result_line, hosts in cases:
            with self.subTest(name):
                cloud = self.start_cloud(answer)
                agent = self.start_agent(cloud.url, default_broker=default_broker)
                agent.wait_log("MQTT初始化结果")
                # The pool start logs the line first; retries of an empty pool log it again.
                first = next(line for line in agent.log_lines() if "MQTT初始化结果" in line)
                self.assertTrue(first.endswith(result_line), agent.diagnostics())
                # The configuration step asks once, the companion step (streaming mode) once more.
                self.assertEqual(cloud.requests, [f"/device/getConfig?deviceNo={agent.number}"] * 2)
                clients = int(result_line.rsplit("total=", 1)[1])
                if clients:
                    self.broker.wait_subscribed(agent.app2dev, count=clients)
                    self.broker.wait_subscribed(agent.ser2dev, count=clients)
                connected = {line.split("MQTT已连接 ", 1)[1].rsplit(":", 1)[0]
                             for line in agent.log_lines() if "MQTT已连接 " in line}
                self.assertEqual(connected, hosts, agent.diagnostics())
                self.assertTrue(agent.running(), agent.diagnostics())
                agent.stop()

    def test_unreachable_or_untrusted_cloud_ends_start_up(self):
        """Three failed getConfig attempts (no server, or a certificate from an unknown CA) exit with status 250."""
        untrusted = self.start_cloud(FakeCloud.config(["127.0.0.1"]), untrusted=True)
        for name, url in [("closed port", closed_port_url()), ("untrusted certificate", untrusted.url)]:
            with self.subTest(name):
                agent = self.start_agent(url)
                self.assertEqual(agent.wait_exit(timeout_s=20), EXIT_CLOUD_FAILED, agent.diagnostics())
                self.assertEqual(agent.log_count("curl_easy_perform() failed"), 3, agent.diagnostics())
                self.assertEqual(agent.log_count(LOG_CLOUD_FAILED), 1, agent.diagnostics())
                self.assertEqual(agent.log_count("MQTT初始化结果"), 0, "no broker is started")
        self.assertEqual(untrusted.handshakes, 3, "three attempts reach the untrusted cloud")
        self.assertEqual(untrusted.handshake_failures, 3)
        self.assertEqual(untrusted.requests, [], "no request is sent to a server that is not trusted")


if __name__ == "__main__":
    unittest.main()
