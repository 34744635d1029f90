"""Command authorization end to end: the cloud switches token checks on with
an encrypted 2013, the vehicle has tokens verified (3006/2006) while it
drives, and the log never keeps a usable token or the body key."""

import json
import subprocess
import time
import unittest

from cloud_mqtt import DEFAULT_BODY_KEY, CloudParticipant, encrypt_body, switch_envelope
from harness import Broker, FakeCloud, ScenarioCase, drive_command, envelope
from waits import wait_for

FORWARD_PIN, FORWARD_COUNT = 21, 66  # model 0101, forward at 100
TOKEN = "eyJhbGciOiJIUzI1NiJ9.vehicle-driver-7f3a9c51d2e8b4a6.signature0042"
DUPLICATE_REPLY = "验证回复重复，已计入过，忽略"  # a broker's copy of an answer already counted


def gated_drive(token=TOKEN, expires_in_s=3600, token_time=None):
    """Forward at 100 carrying a token valid for expires_in_s from now."""
    doc = json.loads(drive_command(1, 100))
    doc["body"]["token"] = token
    doc["body"]["token_time"] = token_time if token_time is not None else str(int(time.time()) + expires_in_s)
    return json.dumps(doc)


class Authorization(ScenarioCase):

    def start(self, *, switch=None, verify_replies=None, second_broker=False):
        """The cloud's participants first (they must see the first 3013), then the agent;
        returns the agent and one participant per broker. With second_broker the cloud names
        two brokers and answers on each what the vehicle asks there, as the maker's does."""
        brokers = [self.broker]
        if second_broker:
            second = Broker(address="127.0.0.2").start(port=self.broker.port)
            self.addCleanup(second.stop)
            brokers.append(second)
        number = self.fresh_number()
        clouds = []
        for broker in brokers:
            cloud = CloudParticipant(broker, number=number, switch=switch, verify_replies=verify_replies)
            self.addCleanup(cloud.close)
            clouds.append(cloud)
        api = self.start_cloud(FakeCloud.config([broker.address for broker in brokers]))
        agent = self.start_agent(api.url, number=number)
        for broker in brokers:
            broker.wait_subscribed(agent.app2dev)
        return (agent, *clouds)

    def drives(self, agent, app, payload):
        """True when the command moved the vehicle (the forward write came)."""
        sent_us = app.publish(agent.app2dev, payload)
        try:
            agent.wait_pwm_write(FORWARD_PIN, FORWARD_COUNT, sent_us, timeout_s=1.5)
            return True
        except TimeoutError:
            return False

    def assert_log_keeps_no_secret(self, agent):
        text = "\n".join(agent.log_lines())
        self.assertNotIn(TOKEN, text)
        self.assertNotIn(TOKEN[:12], text, "a masked token shows at most 6 characters")
        self.assertNotIn(DEFAULT_BODY_KEY, text)

    def test_switch_off_commands_run_and_the_query_gives_up_after_three(self):
        """Without a 2013 the switch stays off: commands run with "不使用验证"; three 3013 queries at least 3 s apart, then none."""
        agent, cloud = self.start()
        app = self.app()
        self.assertTrue(self.drives(agent, app, drive_command(1, 100)))
        agent.wait_log("不使用验证")
        agent.wait_log("验证开关查询(3013)已发送3次仍未收到后端2013回复，停止重试", timeout_s=15)
        queries = cloud.of_type(3013)
        self.assertEqual(len(queries), 3)
        self.assertEqual(queries[0][2], {"body": {"verify_status": 0}, "head": {"message_type": 3013}})
        gaps = [(b[0] - a[0]) / 1e6 for a, b in zip(queries, queries[1:])]
        # Timed where the cloud receives them: the broker's delivery adds a few
        # milliseconds either way to the agent's 3 s.
        self.assertTrue(all(2.95 <= gap <= 3.6 for gap in gaps), f"queries {gaps} s apart")

    def test_switch_on_fresh_token_runs_at_once_and_is_verified(self):
        """After an encrypted 2013 with 1, a fresh token drives at once and its 3006 goes out; an expired one is refused."""
        agent, cloud = self.start(switch=1, verify_replies=["1"])
        agent.wait_log("开启验证成功(加密校验通过), verify_status=1")
        app = self.app()

        self.assertFalse(self.drives(agent, app, drive_command(1, 100)), "no token: refused")
        agent.wait_log("JWT验证失败: token或token_time字段缺失")

        self.assertTrue(self.drives(agent, app, gated_drive()))
        request = cloud.wait_type(3006)[0][2]
        self.assertEqual(request["body"]["data"], TOKEN)
        self.assertRegex(request["body"]["only_id"], r"^[A-Za-z0-9]{10}$")
        agent.wait_log("获得验证正确, onlyid=" + request["body"]["only_id"])

        self.assertFalse(self.drives(agent, app, gated_drive(expires_in_s=-60)))
        agent.wait_log("JWT验证失败: token已过期, token=")
        self.assertTrue(self.drives(agent, app, gated_drive()), "the verified token still drives")
        self.assertEqual(len(cloud.of_type(3006)), 1, "an unchanged token is not sent again")
        self.assert_log_keeps_no_secret(agent)

    def test_three_rejections_refuse_from_the_third_on(self):
        """Each rejection is retried at the next command at least 1 s later; the third refuses."""
        agent, cloud = self.start(switch=1, verify_replies=["0", "0", "0"])
        agent.wait_log("开启验证成功(加密校验通过), verify_status=1")
        app = self.app()
        for rejection in (1, 2):
            self.assertTrue(self.drives(agent, app, gated_drive()), "allowed until the third rejection")
            agent.wait_log(f"验证不通过，第{rejection}次", timeout_s=5)
            time.sleep(1.1)
        self.assertTrue(self.drives(agent, app, gated_drive()))  # sends the second retry
        agent.wait_log("topic验证超过3次不通过，禁止使用", timeout_s=5)
        self.assertEqual(len(cloud.of_type(3006)), 3)
        self.assertFalse(self.drives(agent, app, gated_drive()))
        agent.wait_log("验证不通过")
        self.assert_log_keeps_no_secret(agent)

    def test_a_rejection_delivered_by_two_brokers_counts_once(self):
        """Both brokers deliver the cloud's "0" to each request: one rejected request still drives, the third refuses."""
        agent, first, second = self.start(switch=1, verify_replies=["0", "0", "0"], second_broker=True)
        agent.wait_log("开启验证成功(加密校验通过), verify_status=1")
        app = self.app()

        def handled():
            """Rejections handled so far: each is logged as counted, as refusing, or as a copy ignored."""
            return sum(agent.log_count(text) for text in ("验证不通过，第", "topic验证超过3次不通过", DUPLICATE_REPLY))

        for rejection in (1, 2, 3):
            self.assertTrue(self.drives(agent, app, gated_drive()), "allowed until the third rejected request")
            wait_for(lambda: handled() >= 2 * rejection, 5, f"both copies of rejection {rejection}")
            if rejection < 3:
                self.assertEqual(agent.log_count("禁止使用"), 0, "a rejected request counted twice")
                self.assertEqual(agent.log_count(f"验证不通过，第{rejection}次"), 1)
                self.assertEqual(agent.log_count(f"验证不通过，第{rejection + 1}次"), 0)
                time.sleep(1.1)  # the retry goes with the first command a second after the rejection
        self.assertEqual(agent.log_count("topic验证超过3次不通过，禁止使用"), 1)
        self.assertEqual(agent.log_count(DUPLICATE_REPLY), 3, "one copy ignored per request")
        self.assertFalse(self.drives(agent, app, gated_drive()))
        ids = [[doc["body"]["only_id"] for _, _, doc in cloud.of_type(3006)] for cloud in (first, second)]
        self.assertEqual(ids[0], ids[1], "each request went out on both brokers")
        self.assertEqual(len(set(ids[0])), 3, "three distinct requests")
        self.assertEqual(agent.log_count("验证不通过，第"), 2)
        self.assert_log_keeps_no_secret(agent)

    def test_forced_reverification_sends_a_new_request(self):
        """A 2016 "clear" is answered by 3021 status "1" and the next gated command publishes a 3006."""
        agent, cloud = self.start(switch=1, verify_replies=["1", "1"])
        agent.wait_log("开启验证成功(加密校验通过), verify_status=1")
        app = self.app()
        self.assertTrue(self.drives(agent, app, gated_drive()))
        cloud.wait_type(3006)
        agent.wait_log("获得验证正确")
        self.assertTrue(self.drives(agent, app, gated_drive()))
        self.assertEqual(len(cloud.of_type(3006)), 1)

        cloud.send(envelope(2016, {"verify_clear_item": "clear"}))
        reply = cloud.wait_type(3021)[0][2]
        self.assertEqual(reply, {"body": {"verify_clear_item": "clear", "verify_clear_status": "1"},
                                 "head": {"message_type": 3021}})
        self.assertTrue(self.drives(agent, app, gated_drive()))
        self.assertEqual(cloud.wait_type(3006, count=2)[1][2]["body"]["data"], TOKEN)

    def test_unusable_switch_messages_leave_the_switch_off(self):
        """Plain text, a wrong key, bad padding and non-Base64 each warn and change nothing."""
        bad_padding = subprocess.run(
            ["openssl", "enc", "-aes-128-ecb", "-K", DEFAULT_BODY_KEY.encode().hex(), "-nosalt", "-nopad",
             "-base64", "-A"], input=b'{"verify_status":1}\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00',
            capture_output=True, check=True).stdout.decode().strip()
        cases = [
            ("plain object", json.dumps({"head": {"message_type": 2013}, "body": {"verify_status": 1}}),
             ["2013 必须加密下发，明文拒绝"]),
            ("wrong key", switch_envelope(body=encrypt_body('{"verify_status":1}', "0123456789abcdef")),
             ["2013 body解密失败", "2013 解密后JSON解析失败"]),
            ("bad padding", switch_envelope(body=bad_padding), ["2013 body解密失败"]),
            ("not Base64", switch_envelope(body="%%%not-base64%%%"), ["2013 body解密失败"]),
        ]
        agent, cloud = self.start()
        app = self.app()
        for name, payload, warnings in cases:
            with self.subTest(name):
                before = sum(agent.log_count(w) for w in warnings)
                cloud.send(payload)
                wait_for(lambda: sum(agent.log_count(w) for w in warnings) > before, 5, f"one of {warnings}")
                self.assertTrue(self.drives(agent, app, drive_command(1, 100)), "switch still off")
        self.assertEqual(agent.log_count("开启验证成功"), 0)


if __name__ == "__main__":
    unittest.main()
