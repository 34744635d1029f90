// A board root for the voice code: the logger open in it, an ALSA
// configuration in a temporary HOME whose PCM "vtest" is a file (so the real
// players decode and "play" without a sound card), the stateful fake pactl,
// and a folder of test-made player stand-ins that can be put first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/command_runner.h"

#include "core/mylog.h"
#include "core/settings.h"
#include "support/test_support.h"

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings s;
        s.audio_device = "vtest";
        s.skip_startup_waits = true;
        s.audio_pack_base_url = "";
        ASSERT_EQ(board_.open(s), 0);
        testsupport::write_file(home() + "/.asoundrc", "pcm.vtest { type file; slave.pcm null; file \"" + pcm_path() +
                                                           "\"; format raw }\n");
        home_env_.emplace("HOME", home().c_str());
        state_env_.emplace("FAKE_PACTL_STATE", pactl_state().c_str());
        testsupport::write_file(pactl_state(), "");
        tone_mp3();  // made by the real encoder, before any stand-in takes its name
    }

    std::string scratch(const std::string& rel) const { return board_.scratch() / rel; }
    std::string root(const std::string& rel) const { return board_.root() / rel; }
    std::string home() const { return scratch("home"); }
    std::string pcm_path() const { return scratch("out.raw"); }
    std::string pactl_state() const { return scratch("pactl.state"); }

    // Bytes that reached the file PCM so far, and whether any of them is not silence.
    size_t pcm_bytes() const { return testsupport::read_file(pcm_path()).size(); }
    bool pcm_has_sound() const {
        for (char c : testsupport::read_file(pcm_path()))
            if (c != 0) return true;
        return false;
    }

    // A short MP3 (a 440 Hz tone of about a second) made with GStreamer's
    // encoder, once per test binary.
    static std::string tone_mp3() {
        static testsupport::TempDir dir;
        const std::string path = dir / "tone.mp3";
        if (testsupport::read_file(path).empty()) {
            const CommandResult r = run_command({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=40", "!",
                                                 "audioconvert", "!", "lamemp3enc", "!", "filesink",
                                                 "location=" + path});
            EXPECT_EQ(r.status, 0) << "cannot make the test MP3 (GStreamer with lamemp3enc missing?)";
        }
        return path;
    }

    // Writes a stand-in for `program` into a folder put first on PATH: it
    // appends its arguments (one line, '\x1f'-separated) to stand_in_log() and runs `body`.
    void stand_in(const std::string& program, const std::string& body = "exit 0") {
        const std::string dir = scratch("standins");
        testsupport::write_file(dir + "/" + program,
                                "#!/usr/bin/env bash\nline=$(basename \"$0\"); for a in \"$@\"; do line+=$'\\x1f'\"$a\"; "
                                "done; printf '%s\\n' \"$line\" >>'" + stand_in_log() + "'\n" + body + "\n",
                                0755);
        if (!path_env_) {
            const std::string path = dir + ":" + std::getenv("PATH");
            path_env_.emplace("PATH", path.c_str());
        }
    }
    std::string stand_in_log() const { return scratch("standin-calls.log"); }
    std::vector<std::vector<std::string>> stand_in_calls() const {
        std::vector<std::vector<std::string>> out;
        for (const std::string& line : testsupport::read_lines(stand_in_log())) {
            std::vector<std::string> argv(1);
            for (char c : line) {
                if (c == '\x1f') {
                    argv.emplace_back();
                } else {
                    argv.back() += c;
                }
            }
            out.push_back(argv);
        }
        return out;
    }
    // The argument of the stand-in's call that starts with `prefix` ("" when none).
    static std::string arg_with(const std::vector<std::string>& argv, const std::string& prefix) {
        for (const std::string& a : argv)
            if (a.rfind(prefix, 0) == 0) return a;
        return {};
    }

    void change_settings(void (*edit)(Settings&)) {
        Settings s = settings();
        edit(s);
        settings_replace(s);
    }

    std::string log_text() const { return testsupport::read_file(mylog_file_path()); }
    std::vector<std::vector<std::string>> fake_calls() const { return board_.fake_calls(); }

    testsupport::LoggedBoardRoot board_;
    std::optional<testsupport::ScopedEnv> home_env_;
    std::optional<testsupport::ScopedEnv> state_env_;
    std::optional<testsupport::ScopedEnv> path_env_;
};
