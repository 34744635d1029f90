// The start-up package check: the package database decides what is missing,
// apt (a fake that records its argv) installs it, pinned version first.
#include "maintenance/runtime_deps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mylog.h"
#include "core/settings.h"
#include "maintenance/apt.h"
#include "support/test_support.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Call = std::vector<std::string>;

// The pinned chromium target; the tests expect apt-get install to receive exactly this string
// first, and naming it in FAKE_APT_FAIL forces the fallback to the bare package name.
constexpr const char* kChromiumPin = "chromium-browser=1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130";
// The pinned xdotool target; the warning checked in MissingPinFallsBackToLatest shows the text
// after "=" as the pin.
constexpr const char* kXdotoolPin = "xdotool=1:3.20160805.1-4";

// Ends each stanza with a blank line so that concatenated stanzas stay separate records; the
// status text, not the presence of a Version line, decides whether a package counts as installed.
std::string stanza(const std::string& name, const std::string& status, const std::string& version) {
    return "Package: " + name + "\nStatus: " + status + "\nPriority: optional\nVersion: " + version +
           "\nDescription: test\n\n";
}
const std::string kInstalled = "install ok installed";
// The status of a removed package that kept its configuration files;
// ConfigFilesOnlyCountsAsMissing shows that the lookup returns -1 for it even though it has a
// version.
const std::string kConfigOnly = "deinstall ok config-files";

class RuntimeDepsTest : public testing::Test {
protected:
    // Records the log size and fake call count only after the board root is open, so log() and
    // apt_calls() see just what the test itself causes.
    void SetUp() override {
        ASSERT_EQ(board_.open(), 0);
        offset_ = testsupport::read_file(mylog_file_path()).size();
        calls_before_ = board_.fake_calls().size();
    }
    // Writes the package database that the code under test reads; an empty text leaves every
    // package missing, as FailedInstallStopsTheListAndReportsIncomplete uses.
    void database(const std::string& text) { testsupport::write_file(board_.root() / "var/lib/dpkg/status", text); }
    // Without this executable the browser stack is reported incomplete even when both packages are
    // installed.
    void browser_binary() { testsupport::write_file(board_.root() / "usr/bin/chromium", "#!/bin/sh\n", 0755); }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(offset_); }
    // The programs run since set-up (the logger's own start runs some too).
    std::vector<Call> apt_calls() const {
        const std::vector<Call> all = board_.fake_calls();
        // The cast gives the signed offset that iterator arithmetic takes; the calls recorded
        // before set-up are dropped.
        return std::vector<Call>(all.begin() + static_cast<long>(calls_before_), all.end());
    }
    testsupport::LoggedBoardRoot board_;
    size_t offset_ = 0;
    size_t calls_before_ = 0;
};

TEST_F(RuntimeDepsTest, BothInstalledRunsNoApt) {
    // The xdotool version here is not the pinned one, yet no apt runs: any installed version
    // satisfies the check.
    database(stanza("libc6", kInstalled, "2.36") + stanza("chromium-browser", kInstalled, "120.0") +
             stanza("xdotool", kInstalled, "1:3.20160805.1-5"));
    browser_binary();
    EXPECT_EQ(runtime_deps_ensure(), 0);
    EXPECT_TRUE(apt_calls().empty());
    EXPECT_THAT(log(), HasSubstr("runtime_deps: deb packages OK"));
    EXPECT_THAT(log(), HasSubstr("runtime_deps: browser stack OK"));
}

TEST_F(RuntimeDepsTest, MissingPinFallsBackToLatest) {
    // The fake apt fails on an argument listed here; only the pinned xdotool is listed, so the
    // second install with the bare name succeeds.
    testsupport::ScopedEnv fail("FAKE_APT_FAIL", kXdotoolPin);
    database(stanza("chromium-browser", kInstalled, "120.0"));
    browser_binary();
    EXPECT_EQ(runtime_deps_ensure(), 0);
    // Update runs once before any install; the pinned attempt comes first, and the bare name is
    // tried only after it fails.
    EXPECT_THAT(apt_calls(), ElementsAre(ElementsAre("apt-get", "update"),
                                         ElementsAre("apt-get", "install", "-y", "--no-install-recommends", kXdotoolPin),
                                         ElementsAre("apt-get", "install", "-y", "--no-install-recommends", "xdotool")));
    EXPECT_THAT(log(), HasSubstr("[WARN] runtime_deps: missing package xdotool (pin 1:3.20160805.1-4)"));
    EXPECT_THAT(log(), HasSubstr("runtime_deps: pinned install failed xdotool=1:3.20160805.1-4, trying latest"));
    // Running as root: the logged command has no sudo in front.
    EXPECT_THAT(log(), HasSubstr("runtime_deps: env DEBIAN_FRONTEND=noninteractive apt-get update"));
    EXPECT_THAT(log(), HasSubstr("runtime_deps: browser stack OK"));
}

// A removed package whose configuration files remain still has a stanza with
// a version; it must be installed again.
TEST_F(RuntimeDepsTest, ConfigFilesOnlyCountsAsMissing) {
    database(stanza("chromium-browser", kConfigOnly, "120.0") + stanza("xdotool", kInstalled, "1:3"));
    browser_binary();
    std::string version;
    // The config-files stanza gives -1 despite its version, while the installed one gives 0 and
    // fills version.
    EXPECT_EQ(dpkg_installed_version("chromium-browser", version), -1);
    EXPECT_EQ(dpkg_installed_version("xdotool", version), 0);
    EXPECT_EQ(version, "1:3");
    EXPECT_EQ(runtime_deps_ensure(), 0);
    EXPECT_THAT(apt_calls(), ElementsAre(ElementsAre("apt-get", "update"),
                                         ElementsAre("apt-get", "install", "-y", "--no-install-recommends", kChromiumPin)));
}

TEST_F(RuntimeDepsTest, FailedInstallStopsTheListAndReportsIncomplete) {
    // Pinned chromium, bare chromium and update all fail; the update failure is logged but
    // installing still goes on.
    testsupport::ScopedEnv fail("FAKE_APT_FAIL", (std::string(kChromiumPin) + " chromium-browser update").c_str());
    database("");
    // Still 0: an incomplete stack is reported only in the log, not in the return value.
    EXPECT_EQ(runtime_deps_ensure(), 0);
    EXPECT_EQ(apt_calls().size(), 3u);  // update, pinned, latest chromium; xdotool never tried
    EXPECT_THAT(log(), HasSubstr("runtime_deps: apt-get update failed"));
    EXPECT_THAT(log(), HasSubstr("[ERROR] runtime_deps: failed to install chromium-browser"));
    EXPECT_THAT(log(), HasSubstr("runtime_deps: browser stack incomplete"));
}

// Both packages are installed but browser_binary() is not called, so the post-apt binary check
// fails.
TEST_F(RuntimeDepsTest, PackagesWithoutBrowserBinaryAreIncomplete) {
    database(stanza("chromium-browser", kInstalled, "120.0") + stanza("xdotool", kInstalled, "1:3"));
    EXPECT_EQ(runtime_deps_ensure(), 0);
    EXPECT_THAT(log(), HasSubstr("[ERROR] runtime_deps: chromium binary not found after apt"));
    EXPECT_THAT(log(), HasSubstr("runtime_deps: browser stack incomplete"));
}

TEST(AptArgv, SudoOnlyWhenNotRoot) {
    // With the second argument true (root) there is no sudo; with false the command gets "sudo -n"
    // in front, and env sets the non-interactive apt front end either way.
    EXPECT_THAT(apt_argv({"update"}, true), ElementsAre("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "update"));
    EXPECT_THAT(apt_argv({"update"}, false),
                ElementsAre("sudo", "-n", "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "update"));
}

TEST(DpkgLookup, ReadsOnlyTheNamedStanza) {
    testsupport::TempDir dir;
    // A package whose name starts with "xdotool" comes first, the wanted stanza carries an extra
    // field, and the last stanza has neither a Status line nor a trailing blank line.
    testsupport::write_file(dir / "status", stanza("xdotool-extra", kInstalled, "9") +
                                                "Package: xdotool\nStatus: install ok installed\nVersion: 1:3.2\n"
                                                "Depends: x\n\nPackage: other\nVersion: 5\n");
    dpkg_entry_t entry;
    ASSERT_EQ(dpkg_lookup(dir / "status", "xdotool", entry), 0);
    EXPECT_TRUE(entry.installed);
    EXPECT_EQ(entry.version, "1:3.2");
    // A prefix of a package name matches nothing, and a missing database file gives -1 as well.
    EXPECT_EQ(dpkg_lookup(dir / "status", "xdotool-", entry), -1);
    EXPECT_EQ(dpkg_lookup(dir / "missing", "xdotool", entry), -1);
}

}  // namespace
