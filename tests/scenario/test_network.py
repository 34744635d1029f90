"""Keeping the board online, with the real binary and the stateful fake
NetworkManager: the cloud's WiFi commands (2003, 2007, 2008, 2009) over the
broker, the App's LAN agent over UDP, and QR provisioning at start (a code
made by qrencode, read by the real zbarimg from the fake camera's picture)."""

import json
import os
import socket
import stat
import time

from cloud_mqtt import CloudParticipant
from harness import LOG_WORKERS_STARTED, FakeCloud, ScenarioCase, envelope, offline_with_qr_code
from waits import wait_for

FACTORY_UUID = "6f1c2a4e-0d2b-4c55-9a39-1c1e5b7f0a01"


def online_state(**extra):
    state = {"connections": [{"name": "morva", "uuid": FACTORY_UUID, "ssid": "morva", "psk": "50937261"},
                             {"name": "My:Net", "uuid": "0a0a0a0a-0000-4000-8000-000000000001", "ssid": "My:Net",
                              "psk": "colon-pass"}],
             "visible": [{"ssid": "morva", "signal": 80}, {"ssid": "My:Net", "signal": 40},
                         {"ssid": "My:Net", "signal": 70}, {"ssid": "weak", "signal": 30},
                         {"ssid": "Cafe", "signal": 55}, {"ssid": "Cafe", "signal": 90}],
             "active": "morva", "internet": ["morva"]}
    state.update(extra)
    return state


class Network(ScenarioCase):

    def wifi_agent(self, **kwargs):
        agent = self.start_connected_agent(nmcli_state=online_state(), **kwargs)
        cloud = CloudParticipant(self.broker, agent)
        self.addCleanup(cloud.close)
        return agent, cloud

    def test_cloud_wifi_commands(self):
        """2003 lists the strongest networks of 50 or more once each, sorted; 2007 the saved ones; 2008 and 2009 are answered with compact 3010 replies."""
        agent, cloud = self.wifi_agent()
        cloud.send(envelope(2003, {}))
        _, _, scan = cloud.wait_type(3003)[0]
        raw = cloud.on_topic(agent.number)[-1][2].decode()
        self.assertIn("\n", raw, "3003 is formatted")
        self.assertTrue(raw.lstrip("{ \t\n").startswith('"body"'))
        self.assertEqual(scan["body"], {"current_connected": "morva", "available_wifi": [
            {"ssid": "Cafe", "strength": 90}, {"ssid": "morva", "strength": 80}, {"ssid": "My:Net", "strength": 70}]})

        cloud.send(envelope(2007, {}))
        _, _, saved = cloud.wait_type(3012)[0]
        self.assertEqual(saved["body"]["current_connected"], "morva")
        self.assertEqual(sorted(e["ssid"] for e in saved["body"]["available_wifi"]), ["My:Net", "morva"])

        # Member names match whatever their case; a number as password is ignored.
        cloud.send(envelope(2008, {"WIFI_SSID": "new:net", "Wifi_Password": "pass:1234"}))
        cloud.wait_type(3010)
        raws = [r for _, d, r in cloud.on_topic(agent.number) if d and d["head"]["message_type"] == 3010]
        self.assertEqual(raws[0], b'{"body":{"wifi_status":0},"head":{"message_type":3010}}')
        state = agent.read_nmcli_state()
        self.assertIn({"name": "new:net", "psk": "pass:1234"},
                      [{"name": c["name"], "psk": c["psk"]} for c in state["connections"]])
        cloud.send(envelope(2008, {"wifi_ssid": "other", "wifi_password": 12345678}))

        cloud.send(envelope(2009, {"wifi_ssid": "morva"}))
        cloud.send(envelope(2009, {"wifi_ssid": "My:Net"}))
        cloud.send(envelope(2009, {"wifi_ssid": FACTORY_UUID}))  # no such profile, whatever the UUIDs
        statuses = [d["body"]["wifi_status"] for _, _, d in cloud.wait_type(3010, count=4, timeout_s=20)]
        self.assertEqual(statuses, [0, 3, 1, 4])
        names = [c["name"] for c in agent.read_nmcli_state()["connections"]]
        self.assertEqual(names, ["morva", "new:net"])

        # A delete and a save of the same network close together come out as an update.
        cloud.send(envelope(2009, {"wifi_ssid": "new:net"}))
        cloud.send(envelope(2008, {"wifi_ssid": "new:net", "wifi_password": ""}))
        time.sleep(3)
        statuses = [d["body"]["wifi_status"] for _, _, d in cloud.of_type(3010)]
        self.assertEqual(statuses, [0, 3, 1, 4, 0])
        self.assertIn("new:net", [c["name"] for c in agent.read_nmcli_state()["connections"]])

    def test_lan_agent_answers_the_app(self):
        """The App on the LAN discovers the board and reads its saved networks with their passwords."""
        agent, _ = self.wifi_agent()
        port = int(agent.settings["lan_agent_udp_port"])
        agent.wait_log("等待 App 连接...")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as app:
            app.settimeout(10)
            app.sendto(b'{"cmd":"discover"}', ("127.0.0.1", port))
            reply = json.loads(app.recv(4096))
            self.assertEqual(reply["cmd"], "discover_response")
            self.assertEqual(reply["deviceId"], agent.number)
            app.sendto(b'{"cmd":"wifi_list_query"}', ("127.0.0.1", port))
            listing = json.loads(app.recv(65536))
            self.assertIn({"ssid": "My:Net", "password": "colon-pass", "active": False, "protected": False},
                          listing["list"])
            app.sendto(b'{"cmd":"stream_mode_query"}', ("127.0.0.1", port))
            self.assertEqual(json.loads(app.recv(4096)), {"cmd": "stream_mode_response", "mode": "webrtc"})

    def test_qr_provisioning_brings_an_offline_board_online(self):
        """Offline at start: the missing camera is announced once, then a QR code shown to the camera is read by zbarimg, the network joined and start-up continues."""
        code, state = offline_with_qr_code()
        cloud = self.start_cloud(FakeCloud.config(["127.0.0.1"]))
        agent = self.start_agent(cloud.url, nmcli_state=state, env={"FAKE_CAMERA_PICTURE": code},
                                 settings={"connectivity_url": "https://127.0.0.1:9/generate_204"})
        agent.wait_log("摄像头拍照失败", timeout_s=30)
        wait_for(lambda: len([c for c in agent.fake_calls() if c[0] == "fswebcam"]) >= 2, 30, "a second photograph")
        self.assertEqual(agent.log_count("摄像头拍照失败"), 1, "a failure that repeats is written once a minute")
        self.assertEqual(agent.log_count("noCameraDetected.mp3"), 1, "announced once within 40 s")
        os.rename(code + ".made", code)  # the code appears in front of the camera
        agent.wait_log(LOG_WORKERS_STARTED, timeout_s=40)
        self.broker.wait_subscribed(agent.app2dev)
        self.assertEqual(agent.log_count("正在尝试连接 WiFi: qr:net ..."), 1)
        for prompt in ("scanSuccessful.mp3", "connectionSuccessful.mp3"):
            self.assertGreaterEqual(agent.log_count(prompt), 1, prompt)
        state = agent.read_nmcli_state()
        self.assertEqual(state["active"], "qr:net")
        self.assertEqual([(c["name"], c["psk"]) for c in state["connections"]], [("qr:net", "qr-pass-1")])
        shots = [c for c in agent.fake_calls() if c[0] == "fswebcam"]
        folder = os.path.join(agent.root, "run/vehicle-agent")
        self.assertEqual(shots[-1][-1], os.path.join(folder, "wifi_scan.jpg"))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertFalse(os.path.exists(os.path.join(folder, "wifi_scan.jpg")), "the picture is deleted")
