"""The QR provisioning demo (scripts/demo --qr): an offline board on the
stateful fake NetworkManager, a camera that sees nothing at first and then a
QR code made by qrencode, read by the real zbarimg; the board joins the
network the code names and its start-up goes on to the broker."""

import json
import os
import subprocess
import sys
import time

from agent import Agent
from broker import Broker
from cloud import FakeCloud
from util import scratch_dir
from waits import wait_for

# The provisioning's own log lines, shown as they appear.
MILESTONES = ("无法连接互联网", "断网恢复: 没有已保存", "摄像头拍照失败", "noCameraDetected.mp3", "scanSuccessful.mp3",
              "正在尝试连接 WiFi", "WiFi 连接成功", "connectionSuccessful.mp3", "WiFi配置助手对接服务已启动")


def run_qr_demo(binary):
    broker = Broker().start()
    cloud = FakeCloud(FakeCloud.config(["127.0.0.1"]))
    code_dir = scratch_dir("qr-demo-")
    code = os.path.join(code_dir, "code.png")
    payload = json.dumps({"s": "Home:5G", "p": "demo-pass-1"})
    subprocess.run(["qrencode", "-s", "8", "-o", code + ".made", payload], check=True)
    state = {"connections": [], "visible": [{"ssid": "Home:5G", "signal": 72, "psk": "demo-pass-1"},
                                           {"ssid": "Neighbour", "signal": 40, "psk": "x"}],
             "active": "", "internet": ["Home:5G"]}
    agent = Agent(api_base_url=cloud.url, broker_port=broker.port, binary=binary, nmcli_state=state,
                  env={"FAKE_CAMERA_PICTURE": code},
                  settings={"connectivity_url": "https://127.0.0.1:9/generate_204"})
    shown = 0

    def show_new_lines():
        nonlocal shown
        lines = agent.log_lines()
        for line in lines[shown:]:
            if any(m in line for m in MILESTONES):
                print("  agent: " + line.split("] ", 1)[-1])
        shown = len(lines)

    try:
        print(f"demo: QR code of {payload} made with qrencode: {code}")
        print("demo: the board starts with no network; its camera sees nothing yet")
        agent.start()
        wait_for(lambda: agent.log_count("摄像头拍照失败") >= 1, 30, "the first photograph")
        show_new_lines()
        time.sleep(1)
        os.rename(code + ".made", code)
        print("demo: the phone now shows the QR code to the camera")
        wait_for(lambda: (show_new_lines() or True) and agent.log_count("WiFi 连接成功") >= 1, 40, "the connection")
        broker.wait_subscribed(agent.app2dev, timeout_s=30)
        show_new_lines()
        state = agent.read_nmcli_state()
        print(f"demo: NetworkManager now on {state['active']!r}; saved profiles: "
              f"{[c['name'] for c in state['connections']]}")
        print(f"demo: start-up went on to the broker (subscribed to {agent.app2dev})")
        agent.terminate()
        return 0 if agent.wait_exit(timeout_s=30) == 0 else 1
    except Exception as e:
        print(f"demo failed: {e}", file=sys.stderr)
        return 1
    finally:
        agent.stop()
        cloud.stop()
        broker.stop()
        print("demo: broker, fake device API and agent stopped")
