#!/usr/bin/env python3
"""Soak of the native push: one agent, many phone sessions one after another.

One vehicle-agent process (native push on, the test-pattern camera, ICE on
loopback only) streams to headless Chromium on the phone page
(tests/scenario/phone/phone.html) through the signaling fake. The phone opens
a session on a fresh RTCPeerConnection (a new ICE ufrag each time), watches
that session's frames for a while and leaves; odd sessions leave with a close
(the peer closed and "leave" said), even ones drop their peer without a word,
so the next offer reaches the agent as a re-offer. After every session the
agent's resident memory, open descriptors and threads are sampled; a leak
shows as a level that keeps climbing. See bench/README.md.

Usage: bench/push_soak [--sessions N] [--agent PATH] [--csv FILE] [--judge-rss]
       bench/push_soak.py --table FILE   (the table of an earlier run's --csv file)
(bench/push_soak puts the run into private network and PID namespaces first.)
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "scenario"))

from harness import AGENT_BIN, SOURCE_DIR, Agent, Broker, FakeCloud, wait_for  # noqa: E402  (path above)
from phone_side import PhoneSide  # noqa: E402

STREAM_S = 2.0             # how long each session watches frames once they flow
FIRST_FRAMES_S = 15.0      # from the offer to the session's first decoded frame
FIRST_SESSION_S = 60.0     # the first session also waits for the browser's start
LEAVE_SEEN_S = 15.0        # from "leave" to the agent's log line for it
SETTLE_S = 0.5             # after the leave, before the sample
SAMPLE_READS = 5           # reads of /proc per sample ...
SAMPLE_S = 0.4             # ... spread over this long
ABORT_AFTER_FAILURES = 3   # sessions in a row without frames end the run
BASELINE_SESSIONS = (10, 11, 12)  # their median is the level the agent should keep
GOAL_PCT = 5.0

LOG_LEAVE = "webrtcpush: peer left, defer reset"
LOG_CONNECTED = "WebSocket connected dev="
# The stop gave up on its teardown and left the rest to _exit: no destructors
# ran, and a sanitizer build's leak check with them.
LOG_TEARDOWN_UNFINISHED = "agent stop: teardown unfinished"
SANITIZER_REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")


class LogTail:
    """Counts lines with a text in the agent's log files, reading only what
    was appended since the last call (the log grows for the whole run)."""

    def __init__(self, log_dir, text):
        self.pattern = os.path.join(log_dir, "log_*.log")
        self.text = text
        self.offsets = {}
        self.count = 0

    def poll(self):
        for path in sorted(glob.glob(self.pattern)):
            try:
                with open(path, "rb") as f:
                    f.seek(self.offsets.get(path, 0))
                    chunk = f.read()
            except OSError:
                continue
            end = chunk.rfind(b"\n") + 1  # a line still being written waits for the next call
            self.offsets[path] = self.offsets.get(path, 0) + end
            self.count += chunk[:end].count(self.text.encode())
        return self.count


def read_proc(pid):
    """(VmRSS in KiB, open descriptors, threads) of a running process."""
    rss = threads = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def sample(pid):
    """The agent's level: descriptors and threads as the least of a few reads
    over SAMPLE_S, so that one in use for a moment only (an HTTP poll of the
    volume service, a helper thread) is not taken for growth; what a session
    leaks stays in every read. RSS from the last read."""
    reads = []
    for i in range(SAMPLE_READS):
        if i:
            time.sleep(SAMPLE_S / (SAMPLE_READS - 1))
        reads.append(read_proc(pid))
    return reads[-1][0], min(r[1] for r in reads), min(r[2] for r in reads)


def slope_per_100(points):
    """Least-squares slope of (session, value) points, per 100 sessions."""
    if len(points) < 2:
        return 0.0
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    den = sum((x - mx) ** 2 for x, _ in points)
    return 100 * sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0


def resource_table(samples, judge_rss):
    """Prints the level of each resource over the run; whether a judged one
    ended outside the goal. Baseline and final are medians of three samples
    (sessions 10 to 12, the last three), so one odd sample at either end
    decides nothing; a leak moves every sample after it."""
    baseline_rows = [s for s in samples if s[0] in BASELINE_SESSIONS]
    if not baseline_rows:
        print("too few sessions for a baseline (sessions 10 to 12)")
        return False
    bad = False
    print(f"{'':9s} {'first':>8s} {'baseline':>9s} {'max':>8s} {'final':>8s} {'final/base':>10s} "
          f"{'slope/100':>10s}  goal ±{GOAL_PCT:g} %")
    for column, name, judged in ((1, "rss KiB", judge_rss), (2, "fds", True), (3, "threads", True)):
        values = [s[column] for s in samples]
        base = statistics.median(s[column] for s in baseline_rows)
        final = statistics.median(values[-3:])
        pct = 100.0 * (final - base) / base
        slope = slope_per_100([(s[0], s[column]) for s in samples if s[0] >= BASELINE_SESSIONS[0]])
        within = abs(pct) <= GOAL_PCT
        verdict = ("ok" if within else "over") + ("" if judged else " (not judged)")
        bad = bad or (judged and not within)
        print(f"{name:9s} {values[0]:8d} {base:9g} {max(values):8d} {final:8g} {pct:+9.1f}% "
              f"{slope:+10.1f}  {verdict}")
    half = samples[len(samples) // 2:]
    if len(half) >= 10:
        print(f"rss over the second half (sessions {half[0][0]}..{half[-1][0]}): {half[0][1]} -> {half[-1][1]} KiB, "
              f"slope {slope_per_100([(s[0], s[1]) for s in half]):+.1f} KiB per 100 sessions")
    return bad


def read_csv(path):
    with open(path) as f:
        return [tuple(int(v) for v in line.split(",")) for line in f.read().splitlines()[1:] if line]


class SessionFailed(Exception):
    pass


class Soak:
    def __init__(self, args):
        self.args = args
        self.samples = []   # (session, rss_kib, fds, threads)
        self.failures = []  # (session, reason)
        self.first_frame_s = []
        self.exit_status, self.sanitizer = None, []
        self.teardown_unfinished = False
        self.csv = None

    def alive(self):
        if not self.agent.running():
            raise SessionFailed(f"the agent ended with status {self.agent.process.returncode}")
        return True

    def wait_frames(self, generation, timeout_s):
        def decoded():
            self.alive()
            report = self.phone.report()
            return report.get("generation") == generation and report.get("framesDecoded", 0) > 0
        wait_for(decoded, timeout_s, f"frames of session {generation}", interval_s=0.05)

    def session(self, n):
        """Session n: offer (the page's own first offer for n == 1), frames,
        STREAM_S of streaming, the leave; then a sample."""
        started = time.monotonic()
        if n > 1:
            self.phone.control("offer")
        try:
            self.wait_frames(n, FIRST_SESSION_S if n == 1 else FIRST_FRAMES_S)
        except TimeoutError as e:
            raise SessionFailed(str(e)) from None
        self.first_frame_s.append(time.monotonic() - started)
        time.sleep(STREAM_S)
        self.alive()
        if n % 2 == 1:
            self.phone.control("leave")
            self.closes += 1
            try:
                wait_for(lambda: self.alive() and self.leaves.poll() >= self.closes, LEAVE_SEEN_S,
                         f"the agent's leave of session {n}", interval_s=0.05)
            except TimeoutError as e:
                raise SessionFailed(str(e)) from None
        else:
            self.phone.control("drop")
        time.sleep(SETTLE_S)
        self.alive()
        self.samples.append((n, *sample(self.agent.process.pid)))
        if self.csv:
            self.csv.write(",".join(map(str, self.samples[-1])) + "\n")
            self.csv.flush()

    def run(self):
        args = self.args
        self.closes = 0
        broker = Broker().start()
        cloud = FakeCloud(FakeCloud.config(["127.0.0.1"]))
        self.phone = PhoneSide()
        self.agent = Agent(api_base_url=cloud.url, model="0101", broker_port=broker.port, binary=args.agent,
                           settings=self.phone.agent_settings("test"))
        self.leaves = LogTail(self.agent.log_dir, LOG_LEAVE)
        if args.csv:  # written as the run goes, for a look at a long one
            self.csv = open(args.csv, "w")
            self.csv.write("session,rss_kib,fds,threads\n")
        try:
            self.agent.start()
            print(f"agent {self.agent.binary} pid {self.agent.process.pid}, {args.sessions} sessions "
                  f"of {STREAM_S:g} s, odd ones closed, even ones dropped", flush=True)
            try:
                self.agent.wait_log(LOG_CONNECTED, timeout_s=60)
            except (TimeoutError, AssertionError) as e:
                self.failures.append((0, f"the agent never reached the signaling server: {e}"))
                return
            self.phone.open_page(self.agent.number)
            in_a_row = 0
            for n in range(1, args.sessions + 1):
                try:
                    self.session(n)
                    in_a_row = 0
                except SessionFailed as e:
                    self.failures.append((n, str(e)))
                    print(f"session {n}: FAILED: {e}", flush=True)
                    if len(self.failures) == 1:
                        self.keep_diagnostics()
                    in_a_row += 1
                    if not self.agent.running() or in_a_row >= ABORT_AFTER_FAILURES:
                        break
                    self.phone.control("drop")  # the next session starts on a fresh peer
                if n % 10 == 0 and self.samples and self.samples[-1][0] == n:
                    _, rss, fds, threads = self.samples[-1]
                    print(f"  session {n:4d}: rss {rss} KiB, fds {fds}, threads {threads}", flush=True)
        finally:
            self.exit_status, self.sanitizer = self.stop_agent()
            self.agent.stop()
            self.phone.close()
            cloud.stop()
            broker.stop()
            if self.csv:
                self.csv.close()

    def keep_diagnostics(self):
        """Copies the agent's log and the phone side's files of the run's first
        failure to a directory that outlives the run (the scratch ones do not)."""
        kept = tempfile.mkdtemp(prefix="push-soak-failed-", dir="/tmp")
        shutil.copytree(self.agent.log_dir, os.path.join(kept, "agent-log"), dirs_exist_ok=True)
        for path in (self.agent.stderr_path, os.path.join(self.phone.dir, "signaling.log"),
                     os.path.join(self.phone.dir, "report.json")):
            if os.path.exists(path):
                shutil.copy(path, kept)
        print(f"  the agent's log and the phone side's files are kept in {kept}", flush=True)

    def stop_agent(self):
        """SIGTERM, as the service manager stops it: (exit status, sanitizer report lines)."""
        if self.agent.process is None:  # it never started
            return None, []
        if not self.agent.running():
            return self.agent.process.returncode, self.sanitizer_lines()
        self.agent.terminate()
        try:
            status = self.agent.wait_exit(timeout_s=60)
        except TimeoutError:
            status = None
        self.teardown_unfinished = LogTail(self.agent.log_dir, LOG_TEARDOWN_UNFINISHED).poll() > 0
        return status, self.sanitizer_lines()

    def sanitizer_lines(self):
        return [line for line in self.agent.stderr_text().splitlines() if SANITIZER_REPORT.search(line)]

    def report(self):
        """Prints the tables; the exit status."""
        done = len(self.samples)
        print(f"sessions done {done} of {self.args.sessions}, failures {len(self.failures)}")
        for n, reason in self.failures[:10]:
            print(f"  session {n}: {reason.splitlines()[0]}")
        if self.first_frame_s:
            ordered = sorted(self.first_frame_s)
            print(f"offer to first decoded frame: median {statistics.median(ordered):.2f} s, "
                  f"max {ordered[-1]:.2f} s")
        bad = bool(self.failures) or done < self.args.sessions
        bad = resource_table(self.samples, self.args.judge_rss) or bad
        if self.exit_status == 0 and not self.teardown_unfinished:
            print("agent exit after SIGTERM: 0, teardown finished")
        elif self.exit_status == 0:
            print("agent exit after SIGTERM: 0, but its teardown was left unfinished (not clean)")
            bad = True
        else:
            print(f"agent exit after SIGTERM: {self.exit_status} (not clean)")
            bad = True
        if self.sanitizer:
            print(f"sanitizer reports in the agent's stderr ({self.agent.stderr_path}):")
            for line in self.sanitizer[:10]:
                print("  " + line)
            bad = True
        return 1 if bad else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sessions", type=int, default=300, help="phone sessions (default 300)")
    parser.add_argument("--agent", default=AGENT_BIN, help="vehicle-agent binary (default build/vehicle-agent)")
    parser.add_argument("--csv", help="also write every session's sample to this file")
    parser.add_argument("--judge-rss", action="store_true",
                        help="let resident memory outside the goal fail the run too (meant with "
                             "MALLOC_ARENA_MAX=1: glibc's arenas grow without a leak)")
    parser.add_argument("--table", metavar="CSV",
                        help="only print the resource table of an earlier run's --csv file")
    args = parser.parse_args(argv)
    if args.table:
        return 1 if resource_table(read_csv(args.table), args.judge_rss) else 0
    if args.sessions < 1:
        parser.error("--sessions takes a positive number")
    if os.environ.get("VA_TEST_NETNS") != "1":
        print("push_soak.py: run it through bench/push_soak (private namespaces, loopback only)", file=sys.stderr)
        return 2
    args.agent = os.path.abspath(args.agent)
    # For a sanitizer build; a plain binary ignores them.
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    os.environ.setdefault("LSAN_OPTIONS", "suppressions=" + os.path.join(SOURCE_DIR, "tests", "lsan.supp"))
    os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    sys.stdout.reconfigure(line_buffering=True)
    soak = Soak(args)
    soak.run()
    return soak.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
