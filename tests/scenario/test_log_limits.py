"""A repeating failure does not fill the SD card: the tank 0202 whose converter
stops answering (every transfer on the simulated bus fails) reads it back to
back in its turret angle-limit task, yet in a minute the log holds each
converter line once with a count, a few kilobytes, not the ~20 kB a second
the lines would take written out; the count left when the agent stops is
written as it closes its log."""

import os
import re
import time
import unittest

from harness import ScenarioCase, pin_command, scratch_dir

# Turret at 70 degrees: outside the limit zones, so the task reads on its
# 5 ms pause (plus the 10 ms conversion wait) without switching outputs.
VOLTS_70_DEGREES = 70 * 5.05 / 360
WINDOW_S = 60
# The converter's lines of the bus and of the readings (hardware_iic.cpp).
CONVERTER_MARKS = ("ADS1115", "向设备 0x48", "从设备 0x48", "I2C 设备")
# "… (repeated N times in the last M s)", the line the repeats leave.
REPEATED = re.compile(r"\(repeated (\d+) times(?: with other values)? in the last (\d+) s\)")
# Each converter line once and its count, both a few times over, stays far below this.
MOST_BYTES_PER_MINUTE = 4096


def converter_lines(agent):
    return [line for line in agent.log_lines() if any(mark in line for mark in CONVERTER_MARKS)]


def size_of(lines):
    return sum(len(line.encode()) + 1 for line in lines)


class UnreadableConverter(ScenarioCase):

    def test_a_minute_of_an_unreadable_converter_costs_a_few_kilobytes_and_leaves_its_count(self):
        """0202, converter failing from the start, angle-limit task started by one pin command: after 60 s the converter lines are within a few kB, each written as today, with its count line."""
        # The converter stops answering before the agent starts: the fault
        # file exists from the first reading on.
        fault = os.path.join(scratch_dir("va-fault-"), "i2c-fault")
        open(fault, "w").close()
        agent = self.start_connected_agent(model="0202", adc={0: 4.8, 1: 5.0, 2: VOLTS_70_DEGREES},
                                           settings={"fault_i2c_file": fault})
        app = self.app()
        command_s = time.monotonic()
        app.publish(agent.app2dev, pin_command(24, 1))  # the first pin command starts the angle-limit task
        agent.wait_log("limit task started.")

        time.sleep(max(0.0, command_s + WINDOW_S - time.monotonic()))
        minute = converter_lines(agent)
        self.assertLessEqual(size_of(minute), MOST_BYTES_PER_MINUTE,
                             f"{size_of(minute)} bytes of converter lines in a minute:\n" + "\n".join(minute[:40]))

        # Every converter line of a failed reading is written as it always was.
        for text in ("[WARN] 错误：向设备 0x48 寄存器 0x01 写入数据失败。", "[ERROR] ADS1115: 写入寄存器 0x01 失败。",
                     "[WARN] 错误：向设备 0x48 设置读取寄存器 0x00 失败。", "[ERROR] ADS1115: 读取转换寄存器失败。"):
            self.assertTrue(any(line.endswith(text) for line in minute), f"{text!r} missing:\n" + "\n".join(minute))

        # The window opened with the first failed reading, before the command:
        # its count is in by now (a moment's grace for the 100 ms flush).
        def counted():
            return [line for line in converter_lines(agent) if REPEATED.search(line)]
        deadline = time.monotonic() + 5
        while not counted() and time.monotonic() < deadline:
            time.sleep(0.1)
        counts = counted()
        self.assertTrue(counts, "no count line after a minute:\n" + "\n".join(converter_lines(agent)))
        read_failed = [line for line in counts if "ADS1115: 读取转换寄存器失败。 (repeated" in line]
        self.assertTrue(read_failed, "\n".join(counts))
        repeats, seconds = (int(g) for g in REPEATED.search(read_failed[0]).groups())
        # Back to back, a reading takes about 15 ms; the heartbeat and the
        # angle report read too. Thousands were counted, not written.
        self.assertGreater(repeats, 1000, read_failed[0])
        self.assertEqual(seconds, WINDOW_S, read_failed[0])

        # Stopped in its second window, the agent writes what that window
        # counted as it closes the log. The second window is given a second
        # of failed readings first: stopped right after the first window's
        # counts, it may hold the failed write of one reading and not yet
        # its failed read.
        time.sleep(1.0)
        before_stop = len(counted())
        agent.terminate()
        self.assertEqual(agent.wait_exit(timeout_s=10), 0)
        after = [line for line in converter_lines(agent) if REPEATED.search(line)]
        self.assertGreater(len(after), before_stop, "\n".join(after))
        last = [line for line in after[before_stop:] if "ADS1115: 读取转换寄存器失败。 (repeated" in line]
        self.assertTrue(last, "\n".join(after))
        self.assertLess(int(REPEATED.search(last[-1]).group(2)), WINDOW_S, last[-1])


if __name__ == "__main__":
    unittest.main()
