"""The browser video page from the real binary: the cloud's "videoUrlForDevice"
completed with the device number opens in Chromium on a virtual display (after
the video thread's start-up delays), and an MQTT 2012 from the App reloads it.
Runs only inside the test namespaces, where the agent's pkill reaches nothing
else."""

import os
import time
import unittest

from desktop import Desktop
from harness import FakeCloud, ScenarioCase, envelope
from waits import wait_for


@unittest.skipUnless(os.environ.get("VA_TEST_NETNS") == "1", "runs only in the private namespaces of the test run")
class BrowserPage(ScenarioCase):

    def test_cloud_page_opens_and_2012_reloads_it(self):
        """The page base + number is opened by the video thread and recognised; 2012 reloads it once per 20 s."""
        desktop = Desktop().start()
        self.addCleanup(desktop.stop)
        cloud = self.start_cloud(FakeCloud.config(["127.0.0.1"], video_url=desktop.page("/stream?dev=")))
        agent = self.start_agent(cloud.url, settings=desktop.agent_settings(), path_first=desktop.bin)
        page = f"/stream?dev={agent.number}"
        wait_for(lambda: desktop.loads(page) >= 1, 40, "the stream page's first load")
        agent.wait_log(f"browser_launch_chromium: {desktop.page(page)}")
        self.assertEqual(agent.log_count("browser_launch_chromium: chromium not running after launch"), 0,
                         agent.diagnostics())

        self.broker.wait_subscribed(agent.app2dev)
        app = self.app()
        before = desktop.loads(page)
        app.publish(agent.app2dev, envelope(2012, {}))
        wait_for(lambda: desktop.loads(page) > before, 15, "a reload after 2012")
        agent.wait_log("refresh_cam outcome=OK windows=")
        # A second 2012 within 20 s sends no reload keys: the window tool runs once.
        app.publish(agent.app2dev, envelope(2012, {}))
        time.sleep(3)
        self.assertEqual(agent.log_count("refresh_cam outcome=PENDING"), 1)
        self.assertEqual(agent.log_count("refresh_cam(async worker): start"), 1)

if __name__ == "__main__":
    unittest.main()
