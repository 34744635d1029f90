#!/usr/bin/env python3
"""The driver of bench/push_shaped_link (run it through that script: it needs
the private namespaces and the build the script makes).

For each link (unshaped loopback; 4 and 2 Mbit/s through a tbf on lo with
about 50 ms of queue and a 4 KiB burst) it runs two senders, one after the
other, to headless Chromium on tests/scenario/phone/latency.html through the
signaling fake:

  ours       the agent binary with native_push=true and camera=test
  reference  reference_sender (this directory): videotestsrc -> the same
             x264enc stage -> rtph264pay -> webrtcbin

The page measures over a window of its own (WARM seconds after the first
decoded frame, SECONDS long) and reports once a second; the last report of
each run is one row of the table.
"""

import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "scenario"))

from harness import Agent, Broker, FakeCloud, scratch_dir, wait_for  # noqa: E402  (needs the path above)
from phone_side import PhoneSide  # noqa: E402

# The shaped links: tbf rate, about 50 ms of queue before tbf drops, and a
# small burst (4 KiB, under three full packets), so a frame sent in one go
# above the link's rate fills the queue and loses its tail, as on a congested
# uplink. None: plain loopback.
LINKS = {"loopback": None, "4mbit": "4mbit", "2mbit": "2mbit"}
TBF_BURST = "4kb"
TBF_LATENCY = "50ms"
SENDERS = ("ours", "reference")
TARGET_RE = re.compile(r"bitrate control -> target=\d+->(\d+) kbps")


class BenchError(Exception):
    """A run that yielded no figures (a sender or the page never got going)."""


def shape(rate):
    if rate is None:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
        return
    subprocess.run(["tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", rate, "burst", TBF_BURST,
                    "latency", TBF_LATENCY], check=True)


def tbf_drops():
    """Packets the tbf on lo has dropped so far (0 without one). A sender
    whose socket buffer is full loses packets before they reach the qdisc:
    those are not counted here."""
    out = subprocess.run(["tc", "-s", "qdisc", "show", "dev", "lo"], stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        if "dropped" in line:
            return int(line.split("dropped")[1].split(",")[0])
    return 0


class Ours:
    """The agent with the native push of its test pattern, as a vehicle runs it."""

    def __init__(self, binary, phone, broker, cloud):
        self.agent = Agent(api_base_url=cloud.url, model="0101", broker_port=broker.port, binary=binary,
                           settings=phone.agent_settings("test"))
        self.number = self.agent.number

    def start(self):
        self.agent.start()
        self.agent.wait_log("WebSocket connected dev=", timeout_s=40)

    def check(self):
        if not self.agent.running():
            raise BenchError(f"the agent ended\n{self.agent.diagnostics()}")

    def describe(self):
        return self.agent.diagnostics()

    def log_text(self):
        return "\n".join(self.agent.log_lines()) + "\n"

    def note(self):
        """What the agent's rate control did: its last target and the frames its queue dropped."""
        lines = self.agent.log_lines()
        targets = [m.group(1) for m in map(TARGET_RE.search, lines) if m]
        overflows = sum(1 for line in lines if "encoded-frame queue overflow" in line)
        return (f"rate target at the end {targets[-1] if targets else 'unchanged'} kbps, "
                f"{overflows} encoded-frame queue overflows")

    def stop(self):
        self.agent.stop()


class Reference:
    """reference_sender on the same signaling, as device number 99."""

    def __init__(self, binary, phone):
        self.binary, self.phone, self.number = binary, phone, "99"
        self.log_path = os.path.join(phone.dir, "reference.log")
        self.process = None

    def start(self):
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen([self.binary, self.phone.host, self.number], stdout=self._log,
                                        stderr=subprocess.STDOUT)
        wait_for(lambda: "signaling connected" in self.log(), 20, "the reference sender's signaling socket")

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def describe(self):
        return self.log()[-3000:]

    def log_text(self):
        return self.log()

    def note(self):
        return "fixed encoder rate, no pacing"

    def check(self):
        if self.process.poll() is not None:
            raise BenchError(f"the reference sender ended ({self.process.returncode})\n{self.log()}")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


def run_one(link, kind, args, broker, cloud):
    phone = PhoneSide()
    sender = Ours(args.agent, phone, broker, cloud) if kind == "ours" else Reference(args.reference, phone)
    drops_before = tbf_drops()
    try:
        sender.start()
        phone.open_page(sender.number, page="latency.html", query=f"&warm={args.warm}&seconds={args.seconds}")
        deadline = time.monotonic() + args.warm + args.seconds + 60
        while time.monotonic() < deadline:
            sender.check()
            if phone.report().get("done"):
                break
            time.sleep(0.5)
        report = phone.report()
        if not report.get("done"):
            raise BenchError(f"{kind}: the page's window did not complete (last report {report}); "
                             f"sender:\n{sender.describe()}")
        report["tbfDrops"] = tbf_drops() - drops_before
        report["note"] = sender.note()
        return report
    finally:
        sender.stop()
        if args.keep_logs:
            os.makedirs(args.keep_logs, exist_ok=True)
            with open(os.path.join(args.keep_logs, f"{link}-{kind}.log"), "w") as f:
                f.write(sender.log_text())
        phone.close()


def fmt(value, pattern):
    return "-" if value is None else format(value, pattern)


HEADER = ("link      sender     fps  freezes (s)   jb ms/frame  lost  nack  qdisc drops "
          "delay p50   p95  (ms)  misread")


def row_text(link, kind, r):
    misread = r["misreads"] / r["presented"] * 100 if r.get("presented") else None
    return (f"{link:<9} {kind:<9} {r['decodedFps']:5.1f}  {r['freezeCount']:3d} ({r['freezeS']:5.2f})  "
            f"{fmt(r['jitterBufferMsPerFrame'], '9.1f')}  {r['packetsLost']:5d} {r['nackCount']:5d}  {r['tbfDrops']:10d}"
            f"  {fmt(r['delayP50'], '9d')} {fmt(r['delayP95'], '5d')}        {fmt(misread, '5.1f')} %")


def goals(results):
    lines = ["goals on the shaped links (reported, not enforced):"]
    for link, rate in LINKS.items():
        if rate is None or (link, "ours") not in results or (link, "reference") not in results:
            continue
        ours, ref = results[(link, "ours")], results[(link, "reference")]
        a, b = ours["decodedFps"], ref["decodedFps"]
        lines.append(f"  {link:<6} {'decoded fps':<15} ours {a:6.1f}  >= reference {b:6.1f}  (as many)  "
                     f"{'ok' if a >= b - 0.5 else 'over'}")
        for label, key in (("freezes", "freezeCount"), ("packets lost", "packetsLost"),
                           ("delay p50 (ms)", "delayP50"), ("delay p95 (ms)", "delayP95")):
            a, b = ours.get(key), ref.get(key)
            verdict = "-" if a is None or b is None else "ok" if a <= b else "over"
            worse = "fewer or as many" if key in ("freezeCount", "packetsLost") else "no more"
            lines.append(f"  {link:<6} {label:<15} ours {fmt(a, '6')}  <= reference {fmt(b, '6')}  "
                         f"({worse})  {verdict}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--seconds", type=int, default=30, help="the measured window per run")
    parser.add_argument("--warm", type=int, default=5, help="seconds after the first frame before the window")
    parser.add_argument("--keep-logs", metavar="DIR", help="write each sender's log to DIR/<link>-<sender>.log")
    parser.add_argument("--senders", default=",".join(SENDERS), help="comma-separated, of " + ", ".join(SENDERS))
    parser.add_argument("--links", default=",".join(LINKS), help="comma-separated, of " + ", ".join(LINKS))
    args = parser.parse_args()
    if os.environ.get("VA_TEST_NETNS") != "1":
        sys.exit("run through bench/push_shaped_link: it shapes lo, which needs private namespaces")
    links = args.links.split(",")
    for link in links:
        if link not in LINKS:
            sys.exit(f"unknown link {link!r} (known: {', '.join(LINKS)})")
    broker = Broker().start()
    cloud = FakeCloud(FakeCloud.config(["127.0.0.1"]))
    results, failed = {}, False
    print(f"{args.seconds} s per run after {args.warm} s of warm-up; tbf burst {TBF_BURST}, "
          f"latency {TBF_LATENCY}, lo mtu 1500", flush=True)
    try:
        for link in links:
            shape(LINKS[link])
            for kind in args.senders.split(","):
                try:
                    results[(link, kind)] = run_one(link, kind, args, broker, cloud)
                    print(row_text(link, kind, results[(link, kind)]), flush=True)
                except BenchError as e:
                    failed = True
                    print(f"{link} {kind}: no figures: {e}", flush=True)
    finally:
        shape(None)
        cloud.stop()
        broker.stop()
    print()
    print(HEADER)
    for (link, kind), r in results.items():
        print(row_text(link, kind, r))
    print()
    for (link, kind), r in results.items():
        print(f"{link:<9} {kind:<9} {r['note']}")
    print("fps: frames decoded per second; freezes: Chromium's freezeCount and totalFreezesDuration; "
          "jb: jitterBufferDelay / jitterBufferEmittedCount;")
    print("delay: frame display time - capture time stamped into the picture (same clock); "
          "misread: presented frames whose stamp did not read")
    print()
    print("\n".join(goals(results)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
