"""The test case base of the scenario tests: one broker per class, and a
fake cloud, an agent and App clients per test, all torn down afterwards."""

import os
import unittest

from agent import Agent
from broker import App, Broker
from cloud import FakeCloud
from messages import device_number_for
from waits import sleep_until_us, wait_for


class ScenarioCase(unittest.TestCase):
    """One broker per test class; a cloud and an agent per test, all torn down."""

    broker = None

    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    _serial = 0

    def start_cloud(self, body=None, untrusted=False):
        cloud = FakeCloud(body, untrusted=untrusted)
        self.addCleanup(cloud.stop)
        return cloud

    @staticmethod
    def fresh_number(model="0101"):
        """A device number of its own, so that topics never carry over from an earlier test."""
        ScenarioCase._serial += 1
        return device_number_for(model, os.getpid() % 10000 * 1000 + ScenarioCase._serial)

    def start_agent(self, cloud_url, model="0101", **kwargs):
        """Starts the agent with a fresh device number unless one is given."""
        number = kwargs.pop("number", None) or self.fresh_number(model)
        agent = Agent(api_base_url=cloud_url, number=number, broker_port=self.broker.port, **kwargs)
        self.addCleanup(agent.stop)
        agent.start()
        return agent

    def start_connected_agent(self, brokers=("127.0.0.1",), **kwargs):
        """An agent whose cloud names `brokers`, once it has subscribed on each."""
        cloud = self.start_cloud(FakeCloud.config(list(brokers)))
        agent = self.start_agent(cloud.url, **kwargs)
        self.broker.wait_subscribed(agent.app2dev, count=len(brokers))
        return agent

    def app(self):
        app = App(self.broker)
        self.addCleanup(app.close)
        return app

    def drive_then_fall_silent(self, agent, command, presses=5):
        """The App repeats the command every 100 ms, as it does while a control
        is held, then falls silent; the times of the first and the last."""
        app = self.app()
        first_us = app.publish(agent.app2dev, command)
        last_us = first_us
        for i in range(1, presses):
            sleep_until_us(first_us + i * 100_000)
            last_us = app.publish(agent.app2dev, command)
        return first_us, last_us

    def assert_stop_sequence(self, agent, after_us, timeout_s=3):
        """Waits for the stop after after_us (75 to pin 21, then 75 to pin 2)
        and returns the time of the pin-21 write."""
        stop = agent.wait_pwm_write(21, 75, after_us, timeout_s)
        later = wait_for(lambda: [e for e in agent.pwm_writes(since_us=stop["t_us"]) if e != stop],
                         2, "the pwmWrite after the throttle stop")
        self.assertEqual((later[0]["pin"], later[0]["value"]), (2, 75),
                         "the stop writes neutral to pin 21, then to pin 2")
        return stop["t_us"]
