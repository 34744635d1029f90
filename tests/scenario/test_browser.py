"""The browser video page from the real binary: the cloud's "videoUrlForDevice"
completed with the device number opens in Chromium on a virtual display (after
the video thread's start-up delays), and an MQTT 2012 from the App reloads it.
Runs only inside the test namespaces, where the agent's pkill reaches nothing
else."""

import json
import os
import socket
import time
import unittest

from desktop import Desktop
from harness import FakeCloud, ScenarioCase, envelope
from waits import wait_for


@unittest.skipUnless(os.environ.get("VA_TEST_NETNS") == "1", "runs only in the private namespaces of the test run")
class BrowserPage(ScenarioCase):

    def agent_with_page(self):
        """A virtual display with the stream page, and an agent whose browser has loaded it once."""
        desktop = Desktop().start()
        self.addCleanup(desktop.stop)
        cloud = self.start_cloud(FakeCloud.config(["127.0.0.1"], video_url=desktop.page("/stream?dev=")))
        agent = self.start_agent(cloud.url, settings=desktop.agent_settings(), path_first=desktop.bin)
        page = f"/stream?dev={agent.number}"
        wait_for(lambda: desktop.loads(page) >= 1, 40, "the stream page's first load")
        return desktop, agent, page

    def test_cloud_page_opens_and_2012_reloads_it(self):
        """The page base + number is opened by the video thread and recognised; 2012 reloads it once per 20 s."""
        desktop, agent, page = self.agent_with_page()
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

    def test_lan_commands_reach_the_real_browser(self):
        """The App's self-check and stream query see the page; refresh and reopen load it again; a page of the cloud's host can be chosen, another host cannot."""
        desktop, agent, page = self.agent_with_page()
        port = int(agent.settings["lan_agent_udp_port"])
        app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(app.close)
        app.settimeout(30)

        def ask(request):
            app.sendto(json.dumps(request).encode(), ("127.0.0.1", port))
            return json.loads(app.recv(65536))

        self.assertEqual(ask({"cmd": "stream_url_query"}),
                         {"cmd": "stream_url_response", "success": True, "running": True, "url": desktop.page(page),
                          "message": "当前推流网址"})
        check = ask({"cmd": "device_check"})
        self.assertEqual(check["browser"], {"detected": True, "name": "Chromium", "message": "running"})
        self.assertEqual(check["browserUrl"], desktop.page(page))

        before = desktop.loads(page)
        self.assertEqual(ask({"cmd": "browser_refresh"}),
                         {"cmd": "browser_refresh_result", "success": True, "message": "浏览器已刷新"})
        wait_for(lambda: desktop.loads(page) > before, 15, "a reload after browser_refresh")
        before = desktop.loads(page)
        self.assertEqual(ask({"cmd": "browser_reopen"}),
                         {"cmd": "browser_reopen_result", "success": True, "message": "浏览器已重新打开"})
        wait_for(lambda: desktop.loads(page) > before, 15, "the page opened again")

        other = f"/other?dev={agent.number}"
        reply = ask({"cmd": "stream_url_update", "url": desktop.page("/other?dev=")})
        self.assertEqual(reply, {"cmd": "stream_url_result", "success": True, "message": "推流网址已切换",
                                 "url": desktop.page(other)})
        wait_for(lambda: desktop.loads(other) >= 1, 15, "the chosen page")
        self.assertEqual(ask({"cmd": "stream_url_update", "url": "https://elsewhere.example/?dev="}),
                         {"cmd": "stream_url_result", "success": False, "message": "推流网址切换失败"})


if __name__ == "__main__":
    unittest.main()
