"""Voice of the real binary: language packs fetched once from an HTTPS store,
the connection prompt, App clips (2001) with their 3001 reports and speech
(2027) from a local speech service, all played into a file PCM."""

import json
import os
import re

from cloud_mqtt import CloudParticipant
from harness import ScenarioCase, envelope, scratch_dir
from voice_service import VoiceService, make_mp3
from waits import wait_for

TOKEN = "tok-0123456789abcdef0123456789abcd"
PROMPTS = 36


class Voice(ScenarioCase):

    def setUp(self):
        self.mp3 = make_mp3(os.path.join(scratch_dir("mp3-"), "tone.mp3"))
        self.voice = VoiceService(self.mp3)
        self.addCleanup(self.voice.stop)

    def voice_agent(self, **settings):
        base = {"audio_pack_base_url": "", "reachability_targets": "",
                "connectivity_url": self.voice.https_url + "/generate_204",
                "tts_url": self.voice.https_url + "/api/v1/tts", "tts_token": TOKEN}
        base.update(settings)
        return self.start_connected_agent(settings=base)

    def pcm_bytes(self, agent):
        return os.path.getsize(agent.pcm_path) if os.path.exists(agent.pcm_path) else 0

    def test_language_packs_are_fetched_once_and_a_cut_download_again(self):
        """Every prompt of every language is fetched once; a 404 is logged, a cut transfer leaves no file and is fetched on the next start, which also plays the connection prompt."""
        self.voice.missing.add("scanSuccessful.mp3")
        self.voice.cut_once.add("EN/connectionFailed.mp3")
        agent = self.voice_agent(audio_pack_base_url=self.voice.https_url + "/car/audio/")
        wait_for(lambda: len(self.voice.paths()) >= 5 * PROMPTS, 30, "the downloads of five languages")
        audio = os.path.join(agent.root, "home/orangepi/audio")
        wait_for(lambda: os.path.exists(os.path.join(audio, "es/DrivingLevel30.mp3")), 10, "the last download")
        self.assertEqual(agent.log_count("下载失败 [zh]: scanSuccessful.mp3"), 1)
        self.assertEqual(len(self.voice.paths()), 5 * PROMPTS)
        self.assertFalse(os.path.exists(os.path.join(audio, "EN/connectionFailed.mp3")))
        self.assertFalse(os.path.exists(os.path.join(audio, "scanSuccessful.mp3")))
        leftovers = [n for _, _, files in os.walk(audio) for n in files if ".part-" in n]
        self.assertEqual(leftovers, [])
        with open(os.path.join(audio, "ja/DrivingLevel30.mp3"), "rb") as f:
            self.assertEqual(f.read(), self.mp3)

        agent.terminate()
        self.assertEqual(agent.wait_exit(timeout_s=30), 0)
        os.remove(agent.pcm_path) if os.path.exists(agent.pcm_path) else None
        agent.start()
        wait_for(lambda: len(self.voice.paths()) >= 5 * PROMPTS + 2, 30, "the second round of downloads")
        wait_for(lambda: self.pcm_bytes(agent) > 0, 15, "the connection prompt in the file PCM")
        self.assertEqual(sorted(self.voice.paths()[5 * PROMPTS:]),
                         ["/car/audio/EN/connectionFailed.mp3", "/car/audio/scanSuccessful.mp3"])
        wait_for(lambda: os.path.exists(os.path.join(audio, "EN/connectionFailed.mp3")), 10, "the refetched prompt")

    def test_app_clips_and_speech_are_played_and_reported(self):
        """2001 clips are played with 3001 reports (refused links report 2), 2027 is acknowledged and spoken, a second 2027 during synthesis too, and the token never reaches the log."""
        agent = self.voice_agent()
        cloud = CloudParticipant(self.broker, agent)
        self.addCleanup(cloud.close)
        app = self.app()
        link = self.voice.http_url + "/car/audio/clip.mp3"
        app.publish(agent.app2dev, envelope(2001, {"audioLink": link, "key": "k-1", "status": 0, "volume": 1}))
        report = cloud.wait_type(3001, timeout_s=15)[0][2]
        self.assertEqual(report, {"body": {"type": "audio", "audioLink": link, "key": "k-1", "status": 1,
                                           "volume": 1}, "head": {"message_type": 3001}})
        self.assertGreater(self.pcm_bytes(agent), 0)
        app.publish(agent.app2dev, envelope(2001, {"audioLink": "file:/etc/passwd", "key": "k-2", "status": 0,
                                                   "volume": 1}))
        refused = cloud.wait_type(3001, count=2, timeout_s=15)[1][2]["body"]
        self.assertEqual((refused["key"], refused["status"]), ("k-2", 2))

        self.voice.speech_delay_s = 1.0
        played = self.pcm_bytes(agent)
        app.publish(agent.app2dev, envelope(2027, {"type": "tts_audio", "date": "你好", "status": 1, "volume": 1}))
        wait_for(lambda: self.voice.posts(), 10, "the first speech request")
        app.publish(agent.app2dev, envelope(2027, {"type": "tts_audio", "date": "再见", "status": 1, "volume": 1}))
        acks = cloud.wait_type(3020, count=2, timeout_s=10)
        self.assertEqual(acks[0][2], {"body": {"type": "tts_audio", "status": 1},
                                                  "head": {"message_type": 3020}})
        wait_for(lambda: agent.log_count("TTS 播报完成") == 2, 20, "both texts spoken")
        self.assertGreater(self.pcm_bytes(agent), played)
        posts = self.voice.posts()
        self.assertEqual([json.loads(b)["request"]["text"] for b, _ in posts], ["你好", "再见"])
        doc = json.loads(posts[0][0], object_pairs_hook=lambda items: items)
        self.assertEqual([k for k, _ in doc], ["app", "user", "audio", "request"])
        request = dict(dict(doc)["request"])
        self.assertRegex(request["reqid"], r"^[0-9a-f]{32}$")
        self.assertEqual(posts[0][1]["Authorization"], "Bearer;" + TOKEN)
        self.assertFalse(any(TOKEN in line for line in agent.log_lines()))

    def test_speech_is_never_written_through_a_link_planted_at_its_file(self):
        """The desktop user can write the folder of audio.mp3: a link planted there is replaced by the answer, the file it points at is left as it was."""
        agent = self.voice_agent()
        app = self.app()
        victim = os.path.join(scratch_dir("victim-"), "victim")
        with open(victim, "w") as f:
            f.write("victim's own text\n")
        os.chmod(victim, 0o600)
        speech = os.path.join(agent.root, "home/orangepi/car/master/audio.mp3")
        os.symlink(victim, speech)
        app.publish(agent.app2dev, envelope(2027, {"type": "tts_audio", "date": "你好", "status": 1, "volume": 1}))
        wait_for(lambda: agent.log_count("TTS 播报完成") == 1, 20, "the text spoken")
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"victim's own text\n")
        self.assertEqual(os.stat(victim).st_mode & 0o7777, 0o600)
        self.assertFalse(os.path.islink(speech))
        with open(speech, "rb") as f:
            self.assertEqual(f.read(), self.mp3)
