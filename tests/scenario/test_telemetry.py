"""Heartbeat and turret-angle reports of the real binary: what the App sees
on the vehicle's topics, with the simulated converter, thermal zone and the
namespace's own addresses as the measured values."""

import json
import os
import statistics
import subprocess
import unittest

from cloud_mqtt import CloudParticipant
from harness import FakeCloud, ScenarioCase
from waits import wait_for

MS = 1000


def ordered_members(raw):
    """Member names of the document's "body", in the order they were printed."""
    pairs = json.loads(raw, object_pairs_hook=lambda items: items)
    return [name for name, _ in dict(pairs)["body"]]


def last_ipv4():
    """The last IPv4 address the system lists, in interface order (as `ip` dumps it)."""
    out = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True, check=True).stdout
    addresses = [line.split()[3].split("/")[0] for line in out.splitlines() if line.split()]
    return addresses[-1] if addresses else ""


class Heartbeat(ScenarioCase):

    def add_loopback_address(self):
        """In the suite's own network namespace, a second address on loopback makes
        "the last IPv4 address" differ from 127.0.0.1; elsewhere the machine is left alone."""
        if os.environ.get("VA_TEST_NETNS") != "1":
            return
        subprocess.run(["ip", "addr", "add", "10.77.0.5/32", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", "10.77.0.5/32", "dev", "lo"], check=False)

    def test_heartbeats_every_3_s_on_both_topics_with_measured_values(self):
        """Heartbeats come every 3 s, first on dev2app then on the number topic, with the App's member order and the board's readings."""
        self.add_loopback_address()
        expected_ip = last_ipv4()
        agent = self.start_connected_agent()
        cloud = CloudParticipant(self.broker, agent)
        self.addCleanup(cloud.close)

        beats = cloud.wait_type(1, count=4, timeout_s=20, topic=agent.dev2app)
        self.assertGreaterEqual(len(cloud.of_type(1, agent.number)), 3)
        gaps = [(b[0] - a[0]) / MS for a, b in zip(beats, beats[1:])]
        for gap in gaps:
            self.assertTrue(2800 <= gap <= 3500, f"heartbeats {gaps} ms apart")

        raw = cloud.on_topic(agent.dev2app)[-1][2]
        self.assertEqual(ordered_members(raw), ["ip", "ID", "V", "I", "Tem", "version"])
        self.assertEqual(list(json.loads(raw)), ["body", "head"], "body printed before head")
        body = json.loads(raw)["body"]
        self.assertEqual(json.loads(raw)["head"], {"message_type": 1})
        self.assertEqual(body["V"], "12.00")
        self.assertEqual(body["I"], "5.00")
        self.assertEqual(body["Tem"], "45.68°C")
        self.assertEqual(body["ID"], agent.app2dev, "ID is the app-to-device topic, not the bare number")
        self.assertEqual(body["version"], "2.4.1")
        self.assertEqual(body["ip"], expected_ip)
        if os.environ.get("VA_TEST_NETNS") == "1":
            self.assertEqual(body["ip"], "10.77.0.5")

        # Each heartbeat goes to dev2app first, then to the number topic.
        with cloud._lock:
            order = [tp for _, tp, d, _ in cloud.messages if isinstance(d, dict) and d.get("head", {}).get("message_type") == 1]
        self.assertEqual(order[:2], [agent.dev2app, agent.number])

    def test_readings_follow_the_board(self):
        """A changed supply, current and temperature show in the next heartbeat."""
        agent = self.start_connected_agent()
        cloud = CloudParticipant(self.broker, agent)
        self.addCleanup(cloud.close)
        cloud.wait_type(1, topic=agent.dev2app, timeout_s=20)
        agent.set_adc({0: 4.0, 1: 4.4})
        with open(agent.thermal_path, "w") as f:
            f.write("51004\n")
        seen = len(cloud.of_type(1, agent.dev2app))
        beats = cloud.wait_type(1, count=seen + 1, topic=agent.dev2app, timeout_s=10)
        body = beats[-1][2]["body"]
        self.assertEqual((body["V"], body["I"], body["Tem"]), ("10.00", "10.00", "51.00°C"))


class TurretAngle(ScenarioCase):

    def start_tank(self, model, volts):
        cloud_api = self.start_cloud(FakeCloud.config(["127.0.0.1"]))
        agent = self.start_agent(cloud_api.url, model=model, adc={0: 4.8, 1: 5.0, 2: volts})
        topics = wait_for(agent.topics, 20, "the agent's topics")
        self.broker.wait_subscribed(topics["app2dev"])
        cloud = CloudParticipant(self.broker, agent, number=topics["number"])
        self.addCleanup(cloud.close)
        return agent, cloud, "dev_rtinfo/" + topics["number"]

    def angle_reports(self, cloud, topic):
        return [(t, doc) for t, doc, _ in cloud.on_topic(topic)]

    def test_tank_reports_angle_every_300_ms_with_the_dead_band(self):
        """A tank reports its turret every 300 ms; 180 stays 180, a filtered 187 is reported as 200."""
        agent, cloud, topic = self.start_tank("0202", 2.525)  # 180.00 degrees
        reports = wait_for(lambda: len(self.angle_reports(cloud, topic)) >= 12 and self.angle_reports(cloud, topic),
                           15, "twelve angle reports")
        self.assertEqual(list(reports[0][1]), ["type", "angle"])
        self.assertEqual(reports[0][1]["type"], "tank_angle")
        gaps = [(b[0] - a[0]) / MS for (a, b) in zip(reports, reports[1:])]
        self.assertTrue(280 <= statistics.median(gaps) <= 360, f"angle reports {gaps} ms apart")
        # Filtered from 0 toward 180 with factor 0.7 (126), until the tenth report
        # takes the measured angle as the new reference: from then on exactly 180.
        angles = [doc["angle"] for _, doc in reports]
        self.assertAlmostEqual(angles[0], 126.0, places=3)
        self.assertEqual(angles[11], 180)

        agent.set_adc({2: 2.6653})  # 190.00 degrees: filtered from 180 to 187, inside the band
        seen = len(self.angle_reports(cloud, topic))
        later = wait_for(lambda: self.angle_reports(cloud, topic)[seen + 2:], 5, "angle reports after the change")
        self.assertEqual(later[0][1]["angle"], 200)

    def test_no_report_while_the_angle_is_zero(self):
        """With the potentiometer at 0 V a tank sends no angle, while heartbeats go on."""
        agent, cloud, topic = self.start_tank("0203", 0.0)
        cloud.wait_type(1, topic=topic.replace("dev_rtinfo/", "dev2app/"), timeout_s=20)
        self.assertEqual(self.angle_reports(cloud, topic), [])

    def test_car_never_reports_an_angle(self):
        """Model 0101 sends no angle reports even with a voltage on channel 2."""
        agent, cloud, topic = self.start_tank("0101", 2.525)
        cloud.wait_type(1, topic=agent.dev2app, timeout_s=20)
        self.assertEqual(self.angle_reports(cloud, topic), [])


if __name__ == "__main__":
    unittest.main()
