// Sound device setup against the stateful fake pactl: the profile block, the
// endpoint ranking, module loading and message 5's order.
#include "audio/sound_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "audio_fixture.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace {

// Wraps the fake pactl's state file. state(text) seeds it with the sinks, sources and modules a
// test starts from. state() reads it back so a test can check which defaults were set and which
// modules were loaded. pactl_subcommands reduces the recorded fake calls to verb-plus-noun pairs.
class SoundDevicesTest : public AudioTest {
protected:
    void state(const std::string& text) { testsupport::write_file(pactl_state(), text); }
    std::string state() const { return testsupport::read_file(pactl_state()); }
    std::vector<std::string> pactl_subcommands() const {
        std::vector<std::string> out;
        for (const auto& call : fake_calls())
            if (call[0] == "pactl" && call.size() > 2) out.push_back(call[1] + " " + call[2]);
        return out;
    }
};

// audio_config_init returns 1 while the profile-set file is absent and 0 once it exists. The
// repeated call checks that the block is not appended twice. The exact text shows the block lands
// after one blank line following the existing content.
TEST_F(SoundDevicesTest, ProfileBlockIsAppendedOnce) {
    const std::string path = root("usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf");
    EXPECT_EQ(audio_config_init(), 1);  // no file yet
    testsupport::write_file(path, "[General]\nauto-profiles = yes\n");
    EXPECT_EQ(audio_config_init(), 0);
    EXPECT_EQ(audio_config_init(), 0);
    const std::string text = testsupport::read_file(path);
    EXPECT_EQ(testsupport::count_of(text, kYundeaProfileBlock), 1);
    EXPECT_EQ(text, "[General]\nauto-profiles = yes\n\n" + std::string(kYundeaProfileBlock));
    EXPECT_NE(text.find("device-strings = hw:%f,0"), std::string::npos);
}

// Each line is tab-separated with the name in the second field. A name ending in the -output or
// -input suffix of the first cases beats a usb name, a usb name beats an hw name, and for sources
// hw beats pci. Sinks named only pci or auto_null, a name of the other direction, and a line
// without tabs all give an empty result.
TEST(EndpointRanking, BestNameWins) {
    struct Case {
        std::vector<std::string> lines;
        bool sink;
        const char* best;
    };
    // clang-format off
    const Case cases[] = {
        {{"1\talsa_output.usb-Yundea-00\tm", "2\tx.yundea-output\tm"},    true,  "x.yundea-output"},
        {{"1\talsa_output.hw_2_0\tm", "2\talsa_output.usb-A\tm"},          true,  "alsa_output.usb-A"},
        {{"1\talsa_output.hw_2_0\tm", "2\talsa_output.hw_2_0.b\tm"},       true,  "alsa_output.hw_2_0"},
        {{"1\talsa_output.pci-0000\tm", "2\tauto_null\tm"},                true,  ""},
        {{"1\talsa_input.usb-mic\tm", "2\talsa_output.usb-x.monitor\tm"},  false, "alsa_input.usb-mic"},
        {{"1\talsa_input.usb-Yundea-00\tm", "2\tx.yundea-input\tm"},      false, "x.yundea-input"},
        {{"1\talsa_input.hw_2_0\tm", "2\talsa_input.usb-A\tm"},            false, "alsa_input.usb-A"},
        {{"1\talsa_input.pci-0000\tm", "2\talsa_input.hw_2_0\tm"},         false, "alsa_input.hw_2_0"},
        {{"1\tx.yundea-output\tm"},                                      false, ""},
        {{"1\tx.yundea-input\tm"},                                       true,  ""},
        {{"no tabs at all"},                                               false, ""},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(pulse_best_endpoint(c.lines, c.sink), c.best) << c.lines[0];
}

// A matching sink that already exists becomes the default, and no module line is written, so
// nothing is loaded. The suffixed name wins over the usb one, as in the ranking.
TEST_F(SoundDevicesTest, ExistingEndpointBecomesDefaultWithoutLoading) {
    state("sink alsa_output.usb-A\nsink dev.yundea-output\n");
    EXPECT_EQ(audio_wheat_init(), 0);
    EXPECT_NE(state().find("default-sink dev.yundea-output"), std::string::npos);
    EXPECT_EQ(state().find("module "), std::string::npos);
}

// A registered module with no endpoint makes setup return -1 and log the module arguments. The
// module count staying at one shows that no second load was tried.
TEST_F(SoundDevicesTest, ModuleLoadedWithoutEndpointLoadsNothing) {
    state("module module-alsa-sink device=hw:2,0\n");
    EXPECT_EQ(audio_wheat_init(), -1);
    EXPECT_NE(log_text().find("喇叭 模块已注册但未找到对应 PulseAudio 端点 (module-alsa-sink device=hw:2,0)"),
              std::string::npos);
    EXPECT_EQ(testsupport::count_of(state(), "module "), 1);
}

// The fake answers the load with "Module exists". Setup still returns 0 because the endpoint is
// present afterwards, and that endpoint becomes the default source.
TEST_F(SoundDevicesTest, ModuleExistsAnswerCountsWhenTheEndpointAppears) {
    testsupport::ScopedEnv answer("FAKE_PACTL_LOAD_ANSWER", "Failure: Module exists");
    EXPECT_EQ(audio_speaker_init(), 0);
    EXPECT_NE(state().find("default-source alsa_input.hw_2_0"), std::string::npos);
}

// The load is refused and no endpoint appears. The logged failure then quotes the module
// arguments, the exit status and pactl's own text.
TEST_F(SoundDevicesTest, FailedLoadQuotesPactl) {
    testsupport::ScopedEnv answer("FAKE_PACTL_LOAD_ANSWER", "Failure: Module initialization failed");
    testsupport::ScopedEnv none("FAKE_PACTL_NO_ENDPOINT", "1");
    state("");
    EXPECT_EQ(audio_wheat_init(), -1);
    EXPECT_NE(log_text().find("喇叭 注册失败 (module-alsa-sink device=hw:2,0): exit=1, pactl: Failure: Module "
                              "initialization failed"),
              std::string::npos);
}

// The handler gets no document here. The prefix match, rfind at position 0, keeps only loads,
// which must come sink first and then source, and both defaults must be set.
TEST_F(SoundDevicesTest, MessageFiveRegistersSpeakerThenMicrophone) {
    audio_devices_message(nullptr);
    std::vector<std::string> loads;
    for (const std::string& sub : pactl_subcommands())
        if (sub.rfind("load-module", 0) == 0) loads.push_back(sub);
    EXPECT_EQ(loads, (std::vector<std::string>{"load-module module-alsa-sink", "load-module module-alsa-source"}));
    EXPECT_NE(state().find("default-sink alsa_output.hw_2_0"), std::string::npos);
    EXPECT_NE(state().find("default-source alsa_input.hw_2_0"), std::string::npos);
}

}  // namespace
