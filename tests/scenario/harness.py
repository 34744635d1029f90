#!/usr/bin/env python3
"""Scenario harness: runs the real vehicle-agent binary against a real
mosquitto broker, a fake HTTPS device API and the simulated board, all on
loopback and inside a temporary board tree.

The pieces, one module each:
  pki            a throw-away CA with a server certificate for 127.0.0.1/localhost,
                 and an unrelated CA with its own server certificate (untrusted cloud)
  broker         mosquitto on a free loopback port with a password file (its log
                 tells when the agent has subscribed; a second one of a pool listens
                 on 127.0.0.2 at the same port), the App, an MQTT client
                 that publishes as the phone App does, and a timestamping Subscriber
  cloud          FakeCloud, the device API (/device/getConfig) over TLS, answering
                 a body the test sets and recording requests and TLS handshakes
  agent          a board tree (device number file, sockets, logs), a configuration
                 file, and the running binary with the fake system programs on PATH
  cloud_mqtt     CloudParticipant, the cloud on MQTT: records the vehicle's reports and
                 answers verification traffic (3013 with an encrypted 2013, 3006 with 2006)
  scenario_case  ScenarioCase, the test case base that starts and tears them down
  serial_peer    a serial controller on a pseudo-terminal for the serial-bus models
  messages, waits, util, demo_trace   commands, polling, ports and scratch
                 directories, and the readable form of a board trace

Tests and the benchmark import everything from here. Run as a program it offers
`demo` (used by scripts/demo): a short drive on the simulated board with the pin
writes printed in readable form.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

# The modules below sit beside the sources; a demo or benchmark run should not
# leave their bytecode caches in the tree.
sys.dont_write_bytecode = True

from agent import (AGENT_BIN, EXIT_CLOUD_FAILED, FAKES_DIR, HERE, LOG_CLOUD_FAILED,
                   LOG_IPC_INVALID_JSON, LOG_WORKERS_STARTED, SOURCE_DIR, Agent)
from broker import App, Broker, Subscriber
from cloud import FakeCloud, closed_port_url
from cloud_mqtt import CloudParticipant
from dashboard import Dashboard
from demo_trace import describe_trace
from messages import device_number_for, drive_command, envelope, pin_command
from pki import Pki, pki
from scenario_case import ScenarioCase
from serial_peer import SERIAL_CONTROLLERS, SerialPeer
from util import free_port, ipv6_loopback_available, scratch_dir
from voice_service import make_mp3
from waits import monotonic_us, sleep_until_us, wait_for

# What the tests and bench/command_latency import from here.
__all__ = [
    "AGENT_BIN", "EXIT_CLOUD_FAILED", "FAKES_DIR", "HERE", "LOG_CLOUD_FAILED", "LOG_IPC_INVALID_JSON",
    "LOG_WORKERS_STARTED", "SOURCE_DIR", "Agent", "App", "Broker", "Subscriber", "FakeCloud", "closed_port_url",
    "describe_trace", "device_number_for", "drive_command", "envelope", "Pki", "pki", "ScenarioCase",
    "free_port", "ipv6_loopback_available", "offline_with_qr_code", "scratch_dir", "monotonic_us", "sleep_until_us", "wait_for",
    "run_demo", "main",
]


def demo_sequence(model_code):
    """(label, payload) pairs the App publishes 100 ms apart. The App repeats
    the stick position every 100 ms while it is held, and a button's pin
    command while it is pressed."""
    if model_code == "0107":  # the ESC: forward, brake then reverse, forward again
        return [("forward, val 150", drive_command(1, 150))] * 6 + \
               [("reverse, val 100", drive_command(2, 100))] * 6 + \
               [("forward, val 150", drive_command(1, 150))] * 4
    if model_code in ("0202", "0203", "0204", "0206", "0207"):  # a tank: drive, then fire
        return [("forward, val 100", drive_command(1, 100))] * 5 + \
               [("fire (pin 27 on)", pin_command(27, 1))] * 3
    if model_code in ("0401", "0404", "0405", "0406"):  # a gimbal: the joystick full right
        return [("joystick full right", envelope(7, {"joystick_ctrl": {"x": 1, "y": 0, "r": 1}}))] * 8
    if model_code == "0501":  # the robot dog takes pin commands only
        return [("pin 5 on", pin_command(5, 1))] * 5
    if model_code == "0403":  # the locator takes no commands: a heartbeat-like keep-alive
        return [("(no command: unknown type 99)", envelope(99))] * 3
    return [("forward, val 100", drive_command(1, 100))] * 8 + \
           [("steer left, val 80", drive_command(3, 80))] * 5


def stop_agent(agent, note=""):
    """Stops the agent with SIGTERM as the service manager does (it rests the
    vehicle and exits 0); the demo's exit status."""
    stop_sent = time.monotonic()
    agent.terminate()
    status = agent.wait_exit(timeout_s=5)
    print(f"demo: SIGTERM sent; the agent exited with status {status} "
          f"after {(time.monotonic() - stop_sent) * 1000:.0f} ms{note}")
    return 0 if status == 0 else 1


def run_demo(model_code, binary, with_dashboard=False):
    broker = Broker().start()
    cloud = FakeCloud(FakeCloud.config(["127.0.0.1"]))
    # The serial-bus models talk to a controller on a pseudo-terminal.
    peer = SerialPeer(SERIAL_CONTROLLERS[model_code]) if model_code in SERIAL_CONTROLLERS else None
    serial_device = peer.path if peer else None
    agent = Agent(api_base_url=cloud.url, model=model_code, broker_port=broker.port, binary=binary,
                  serial_device=serial_device)
    positions = Subscriber(broker, "positioning/" + agent.number) if model_code == "0403" else None
    app = None
    watcher = None
    dashboard = None
    try:
        print(f"demo: mosquitto on 127.0.0.1:{broker.port}, fake device API on {cloud.url}")
        print(f"demo: agent for model {model_code}, device number {agent.number}, board tree {agent.root}")
        watcher = CloudParticipant(broker, number=agent.number)  # the App's view of the vehicle's reports
        # The connection prompt of the board's language pack, a short tone made here.
        prompt = os.path.join(agent.root, "home/orangepi/audio/connectionSuccessful.mp3")
        os.makedirs(os.path.dirname(prompt), exist_ok=True)
        make_mp3(prompt)
        agent.start()
        broker.wait_subscribed(agent.app2dev, timeout_s=30)
        if with_dashboard:
            dashboard = Dashboard(agent, broker, model_code).start()
            print(f"demo: dashboard at {dashboard.url} (open it in a browser)")
        app = App(broker)
        sequence = demo_sequence(model_code)
        print(f"demo: the App publishes on {agent.app2dev} every 100 ms:")
        first_us = last_us = None
        for i, (label, payload) in enumerate(sequence):
            last_us = app.publish(agent.app2dev, payload)
            first_us = first_us or last_us
            if i == 0 or sequence[i - 1][0] != label:
                print(f"  {(last_us - first_us) / 1000:8.1f} ms  App: {label}  {payload}")
            sleep_until_us(first_us + (i + 1) * 100_000)
        print(f"  {(last_us - first_us) / 1000:8.1f} ms  App: last command, then silence")
        try:  # the stop comes about 500 ms into the silence, whatever the model writes
            wait_for(lambda: any(e["t_us"] >= last_us + 390_000 for e in agent.trace()), 3, "the stop")
            sleep_until_us(last_us + 900_000)  # the rest of the stop sequence (an ESC brakes first)
        except TimeoutError:
            print("demo: no pin operation after the last command (this model writes none on stop)")
        print("demo: pin operations of the simulated board from the first command on:")
        for line in describe_trace(agent.trace(), first_us, last_us, model_code):
            print("  " + line)
        if peer:
            print(f"demo: what the {peer.controller.replace('_', ' ')} controller on {peer.path} received:")
            for line in peer.describe(first_us, last_us):
                print("  " + line)
        if positions:
            got = wait_for(positions.received, 5, "a position report")
            print(f"demo: positions on positioning/{agent.number}: {got[-1][1].decode()}")
        if model_code == "0501":
            print("demo: the robot dog runs its own control software and sends no heartbeat")
        else:
            beat = watcher.wait_type(1, topic=agent.dev2app, timeout_s=15)[0]
            print(f"demo: heartbeat on {beat[1]} (every 3 s; simulated converter and thermal zone):")
            print("  " + json.dumps(beat[2], ensure_ascii=False, separators=(",", ":")))
        wait_for(lambda: os.path.exists(agent.pcm_path) and os.path.getsize(agent.pcm_path) > 0, 15,
                 "the connection prompt")
        print(f"demo: connection prompt played at the end of start-up into the file PCM \"vtest\" "
              f"({os.path.getsize(agent.pcm_path)} bytes of samples in {agent.pcm_path})")
        if dashboard is not None:
            print(f"demo: the agent keeps running for the dashboard at {dashboard.url}; "
                  "change inputs there, publish with mosquitto_pub; Ctrl-C ends the demo")
            try:
                signal.signal(signal.SIGTERM, signal.default_int_handler)  # the calling script's stop
                while agent.running():
                    time.sleep(0.5)
            except KeyboardInterrupt:
                pass
        return stop_agent(agent)
    except Exception as e:
        print(f"demo failed: {e}", file=sys.stderr)
        return 1
    finally:
        if dashboard:
            dashboard.stop()
        if app:
            app.close()
        if watcher:
            watcher.close()
        agent.stop()
        if positions:
            positions.close()
        if peer:
            peer.close()
        cloud.stop()
        broker.stop()
        print("demo: broker, fake device API and agent stopped")


def run_browser_demo(binary, screenshot_path):
    """The browser video path: the cloud's page opened on a virtual display,
    reloaded by an App 2012, and a screenshot of the display saved."""
    from desktop import Desktop  # needs Xvfb, openbox and chromium (scripts/setup installs them)
    broker = Broker().start()
    desktop = Desktop().start()
    cloud = FakeCloud(FakeCloud.config(["127.0.0.1"], video_url=desktop.page("/stream?dev=")))
    agent = Agent(api_base_url=cloud.url, broker_port=broker.port, binary=binary,
                  settings=desktop.agent_settings(), path_first=desktop.bin)
    app = None
    try:
        page = f"/stream?dev={agent.number}"
        print(f"demo: virtual display {desktop.display}, stream page {desktop.page('/stream?dev=')} (HTTPS, counts loads)")
        agent.start()
        print("demo: agent started; its video thread opens the page after its start-up delays (about 10 s)")
        wait_for(lambda: desktop.loads(page) >= 1, 60, "the stream page's first load")
        launch = next(line for line in agent.log_lines() if "browser_launch_chromium: " in line)
        print(f"demo: {launch.split('] ', 1)[-1]}  (page loads: {desktop.loads(page)})")
        broker.wait_subscribed(agent.app2dev, timeout_s=30)
        app = App(broker)
        before = desktop.loads(page)
        app.publish(agent.app2dev, envelope(2012, {}))
        wait_for(lambda: desktop.loads(page) > before, 15, "a reload after 2012")
        def outcome_line():
            return next((line for line in agent.log_lines()
                         if "refresh_cam outcome=OK" in line or "refresh_cam outcome=FAIL" in line), None)
        wait_for(outcome_line, 15, "the refresh outcome")
        outcome = outcome_line()
        print(f"demo: App sent 2012; {outcome.split('] ', 1)[-1]}  (page loads: {desktop.loads(page)})")
        time.sleep(1.5)
        print(f"demo: screenshot of the virtual display saved to {desktop.screenshot(screenshot_path)}")
        return stop_agent(agent, " (the browser runs in its own session and stays)")
    except Exception as e:
        print(f"demo failed: {e!r}", file=sys.stderr)
        return 1
    finally:
        if app:
            app.close()
        agent.stop()
        desktop.stop()
        cloud.stop()
        broker.stop()
        print("demo: browser, display, page, broker, fake device API and agent stopped")


def offline_with_qr_code():
    """An offline board that sees one WiFi network, and a QR code of that network's
    credentials. Returns (code, nmcli_state): the fake camera photographs CODE,
    which appears when the test renames CODE + ".made" to it."""
    code = os.path.join(scratch_dir("qr-"), "code.png")
    subprocess.run(["qrencode", "-s", "8", "-o", code + ".made", json.dumps({"s": "qr:net", "p": "qr-pass-1"})],
                   check=True)
    state = {"connections": [], "visible": [{"ssid": "qr:net", "signal": 70, "psk": "qr-pass-1"}],
             "active": "", "internet": ["qr:net"]}
    return code, state


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="drive the simulated board through MQTT and print the pin writes")
    demo.add_argument("--model", default="0101", help="four-digit model code (default 0101)")
    demo.add_argument("--agent", default=AGENT_BIN, help="path of the vehicle-agent binary")
    demo.add_argument("--dashboard", action="store_true",
                      help="also serve the dashboard (tools/dashboard) and keep running until interrupted")
    browser = sub.add_parser("browser-demo", help="open the stream page in Chromium on a virtual display")
    browser.add_argument("--agent", default=AGENT_BIN, help="path of the vehicle-agent binary")
    browser.add_argument("--screenshot", default="demo-browser.png", help="PNG file for the display's picture")
    qr = sub.add_parser("qr-demo", help="QR provisioning of an offline board on the fake NetworkManager")
    qr.add_argument("--agent", default=AGENT_BIN, help="path of the vehicle-agent binary")
    args = parser.parse_args(argv)
    if args.command == "qr-demo":
        from qr_demo import run_qr_demo
        sys.stdout.reconfigure(line_buffering=True)
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
        return run_qr_demo(args.agent)
    if args.command == "browser-demo":
        sys.stdout.reconfigure(line_buffering=True)
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
        return run_browser_demo(args.agent, os.path.abspath(args.screenshot))
    sys.stdout.reconfigure(line_buffering=True)  # keep the order of lines when piped
    if len(args.model) != 4 or not args.model.isdigit():
        parser.error("--model takes a four-digit model code such as 0101")
    # SIGTERM from the calling script ends the demo through the finally blocks.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    return run_demo(args.model, args.agent, args.dashboard)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
