"""The broker links over TLS: a real mosquitto with a TLS listener whose
certificates come from the run's own CA. An agent that trusts the broker
drives and stops over it; a broker it cannot verify, or one that wants a
client certificate the agent lacks, is refused as a wrong password is, and
never reached in plain text instead (the broker's plain listener is on the
agent's mqtt_port all along)."""

import unittest

from harness import FakeCloud, ScenarioCase, drive_command, sleep_until_us
from broker import Broker
from pki import pki

FORWARD_100 = drive_command(1, 100)  # model 0101: 66 counts on pin 21
MS = 1000  # trace times are in µs
LOG_TLS_FAILED = "TLS 握手失败"


def refusal_line(port, count):
    """The agent's line for the count-th refusal of the broker, the same as for a wrong password."""
    return f"客户端 localhost:{port} 连接失败。重试次数: {count}/10"


class DriveOverTls(ScenarioCase):

    @classmethod
    def setUpClass(cls):
        pass  # each case starts a broker of its own

    @classmethod
    def tearDownClass(cls):
        pass

    def start_tls_broker(self, tls):
        self.broker = Broker(tls=tls).start()
        self.addCleanup(self.broker.stop)
        return self.broker

    def test_trusted_broker_drives_and_unverified_ones_are_refused(self):
        """Each row: the broker's TLS listener, the agent's extra settings, and
        whether the agent connects (and then drives) or is refused."""
        p = pki()
        trusted = {"cert": p.server_cert, "key": p.server_key}
        # (name, broker TLS settings, agent settings, connects, cause the log must name).
        # The broker's alert for a missing client certificate may meet the
        # agent's CONNECT on the wire, which then ends without OpenSSL's words.
        cases = [
            ("broker signed by the trusted CA", trusted, {}, True, None),
            ("broker signed by another CA", {"cert": p.other_server_cert, "key": p.other_server_key}, {}, False,
             "certificate verify failed"),
            ("certificate for another host name", {"cert": p.misnamed_cert, "key": p.misnamed_key}, {}, False,
             "host name verification failed"),
            ("client certificate required, none given",
             {**trusted, "ca": p.ca_cert, "require_certificate": True}, {}, False, None),
            ("client certificate required and given",
             {**trusted, "ca": p.ca_cert, "require_certificate": True},
             {"mqtt_ca_file": p.ca_cert, "mqtt_client_cert": p.client_cert, "mqtt_client_key": p.client_key},
             True, None),
        ]
        for name, tls, settings, connects, reason in cases:
            with self.subTest(name):
                broker = self.start_tls_broker(tls)
                cloud = self.start_cloud(FakeCloud.config(["localhost"]))
                agent = self.start_agent(cloud.url, settings={
                    "mqtt_tls": "true", "mqtt_tls_port": str(broker.tls_port), **settings})
                if connects:
                    self.assert_drives_and_stops(agent, broker)
                else:
                    self.assert_refused(agent, broker, reason)
                agent.stop()
                broker.stop()

    def assert_drives_and_stops(self, agent, broker):
        broker.wait_subscribed(agent.app2dev)
        sent_us = self.app().publish(agent.app2dev, FORWARD_100)
        drive = agent.wait_pwm_write(21, 66, sent_us)
        stop_us = self.assert_stop_sequence(agent, drive["t_us"])
        self.assertTrue(400 * MS <= stop_us - drive["t_us"] <= 900 * MS,
                        f"stop came {(stop_us - drive['t_us']) / MS:.0f} ms after the command")

    def assert_refused(self, agent, broker, reason):
        port = broker.tls_port
        # The first refusal, then the pool's own retry and the second: the
        # path of a wrong password, not a link left dead.
        agent.wait_log(refusal_line(port, 1))
        agent.wait_log(refusal_line(port, 2), timeout_s=15)
        failures = [line for line in agent.log_lines() if LOG_TLS_FAILED in line]
        self.assertTrue(failures, agent.diagnostics())
        if reason:
            self.assertTrue(any(reason in line for line in failures), "\n".join(failures))
        self.assertEqual(broker.subscribers(agent.app2dev), [], "the agent reached the broker anyway")
        sent_us = self.app().publish(agent.app2dev, FORWARD_100)
        sleep_until_us(sent_us + 800 * MS)
        self.assertEqual(agent.pwm_writes(21, 66, sent_us), [], "a refused broker delivered a drive command")
        self.assertTrue(agent.running(), agent.diagnostics())


if __name__ == "__main__":
    unittest.main()
