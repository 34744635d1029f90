// Companion deployment against a local HTTPS server (openssl s_server serving
// canned responses) with an encrypted 7z archive made by the test.
#include "maintenance/companion_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/command_runner.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "maintenance/companion_internal.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// The archives the tests build are encrypted with this; the deployer gets it through the settings,
// and no log may contain it.
constexpr const char* kPassword = "pw-T35t-arch";
constexpr const char* kProgram = "#!/bin/sh\necho relaycam v2\n";
constexpr const char* kOldProgram = "#!/bin/sh\necho relaycam v1\n";

// Shared by every test; each sets it before a run.
std::string s_answer;  // the getConfig body the next run sees

// Hands the deployer the current answer as the configuration body and reports success, so no
// network call is made for the configuration.
int fetch_answer(std::string& body, std::string& /*error*/) {
    body = s_answer;
    return 0;
}

// openssl s_server with -HTTP sends a file as it is, so each file it serves must hold the whole
// response, headers included.
std::string http_response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Only permission bits, including set-id and sticky bits; 0 when stat fails, so a missing path
// reads as mode 0.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Computes a text's hash the same way the deployer does, through a file, since calculate_file_hash
// takes a path.
std::string md5_of_text(const testsupport::TempDir& dir, const std::string& text) {
    testsupport::write_file(dir / "md5-input", text);
    std::string hex;
    calculate_file_hash(dir / "md5-input", hex);
    return hex;
}

std::string upper(std::string s) {
    // Casting to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class CompanionDeployTest : public testing::Test {
protected:
    // Suite-wide state: the board root and the two servers are made once and shared by all tests,
    // so their logs and folders grow across tests.
    struct Shared {
        testsupport::LoggedBoardRoot board;
        int port = testsupport::free_loopback_port();
        int plain_port = testsupport::free_loopback_port();
        std::unique_ptr<testsupport::BackgroundProcess> server;
        std::unique_ptr<testsupport::BackgroundProcess> plain_server;  // plain HTTP, files as they are
    };
    static void SetUpTestSuite() {
        shared_ = new Shared;
        ASSERT_EQ(shared_->board.open(), 0);
        const testsupport::TempDir& scratch = shared_->board.scratch();
        const std::string cert = scratch / "cert.pem";
        const std::string key = scratch / "key.pem";
        ASSERT_EQ(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                               "-addext", "subjectAltName=IP:127.0.0.1"})
                      .status,
                  0);
        testsupport::make_dirs(scratch / "www");
        // HTTPS server for the www folder, where serve puts full HTTP responses.
        shared_->server = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept",
                                     "127.0.0.1:" + std::to_string(shared_->port), "-cert", cert, "-key", key, "-HTTP"},
            scratch / "server.log", scratch / "www");
        ASSERT_TRUE(testsupport::wait_for_port("127.0.0.1", shared_->port, std::chrono::seconds(5)));
        testsupport::make_dirs(scratch / "plain");
        // Plain HTTP server for the plain folder, where serve puts the bare file; its log records
        // each request, which the test at 608 reads.
        shared_->plain_server = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                     std::to_string(shared_->plain_port)},
            scratch / "plain-server.log", scratch / "plain");
        ASSERT_TRUE(testsupport::wait_for_port("127.0.0.1", shared_->plain_port, std::chrono::seconds(5)));
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    // Every test starts with the suite certificate as CA, the right archive password, no
    // remembered companion state and no installed folder.
    void SetUp() override {
        Settings s;
        s.root_dir = shared_->board.root().path();
        s.ca_file = shared_->board.scratch() / "cert.pem";
        s.archive_password = kPassword;
        settings_replace(s);
        companion_forget();
        // Also removes the escape path so no test sees files an earlier one left outside the
        // folder.
        run_command({"rm", "-rf", dir(), work_.path() + "/escape"});
        // log() reads only past this offset, since the log file is shared by every test in the
        // suite.
        offset_ = testsupport::read_file(mylog_file_path()).size();
    }
    static std::string dir() { return board_path("/home/orangepi/relaycam"); }
    static std::string url(const std::string& name) {
        return "https://127.0.0.1:" + std::to_string(shared_->port) + "/" + name;
    }
    // Both servers get the same name: the HTTPS copy wrapped in a response, the plain copy as it
    // is.
    static void serve(const std::string& name, const std::string& content) {
        testsupport::write_file(shared_->board.scratch() / "www/" + name, http_response(content));
        testsupport::write_file(shared_->board.scratch() / "plain/" + name, content);
    }
    static std::string plain_url(const std::string& name) {
        return "http://127.0.0.1:" + std::to_string(shared_->plain_port) + "/" + name;
    }
    static std::string plain_requests() {
        return testsupport::read_file(shared_->board.scratch() / "plain-server.log");
    }
    // An encrypted archive of the files under work_/src, named as given.
    std::string make_archive(const std::string& name, const std::vector<std::string>& members,
                             const std::string& password = kPassword) {
        // Removed first because 7z a adds to an archive that already exists.
        const std::string archive = work_ / name;
        ::unlink(archive.c_str());
        // -mhe=on encrypts the header as well, so listing needs the password too; -spf keeps each
        // member path exactly as given.
        std::vector<std::string> argv{"7z", "a", "-p" + password, "-mhe=on", "-spf", archive};
        argv.insert(argv.end(), members.begin(), members.end());
        testsupport::make_dirs(work_ / "src/sub");
        // Members are named relative to src/sub, so "../x" is stored as it is written.
        std::vector<std::string> shell{"sh", "-c", "cd \"$0\" && exec \"$@\"", work_ / "src/sub"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(run_command(shell).status, 0);
        return testsupport::read_file(archive);
    }
    std::string answer(const std::string& mode, const std::string& extra) {
        // The extra text is placed inside moreInfo right after webrtcMode, so it must begin with a
        // comma.
        return R"({"code":200,"data":{"moreInfo":{"webrtcMode":")" + mode + "\"" + extra + "}}}";
    }
    // The program and an archive on the server, and a "relaycam" answer naming both with their hashes.
    void serve_companion(const std::string& archive_name, const std::string& archive, bool upper_case_hash = false) {
        serve("relaycam", kProgram);
        serve(archive_name, archive);
        const std::string program_hash = md5_of_text(work_, kProgram);
        // Only the program hash may be upper case; the archive hash is always sent as computed.
        s_answer = answer("relaycam", R"(,"relaycamUrl":")" + url("relaycam") + R"(","relaycamHash":")" +
                                          (upper_case_hash ? upper(program_hash) : program_hash) +
                                          R"(","pythonUrl":")" + url(archive_name) + R"(","pythonHash":")" +
                                          md5_of_text(work_, archive) + "\"");
    }
    // Uses a fresh source each run, so every run fetches s_answer again.
    int run() {
        companion_source_t source;
        source.fetch_config = fetch_answer;
        source.device_number = "12010100000001";
        return relaycam_deploy_check_and_update(source);
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(offset_); }
    // Counts leftover partial downloads; each test expects none after a run, whatever its outcome.
    static size_t part_files() {
        const CommandResult r = run_command({"find", dir(), "-name", "*.part-*"});
        return r.lines.size();
    }

    static inline Shared* shared_ = nullptr;
    testsupport::TempDir work_;
    size_t offset_ = 0;
};

// Web mode installs no program, yet the folder is still created with mode 0755.
TEST_F(CompanionDeployTest, WebModeDownloadsNothing) {
    s_answer = answer("web", R"(,"relaycamUrl":")" + url("relaycam") + "\"");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(companion_webrtc_mode(), "web");
    EXPECT_FALSE(testsupport::read_file(dir() + "/relaycam").size() > 0);
    EXPECT_EQ(mode_of(dir()), 0755u);
}

// The home's owner could put a link where the folder was; the agent must not
// change modes (or write) through it.
TEST_F(CompanionDeployTest, LinkInPlaceOfTheFolderIsRefused) {
    const std::string elsewhere = work_.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir().c_str()), 0);
    s_answer = answer("web", R"(,"relaycamUrl":")" + url("relaycam") + "\"");
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(mode_of(elsewhere), 0700u);
    EXPECT_THAT(log(), HasSubstr("Refusing companion directory"));
    ::unlink(dir().c_str());
}

TEST_F(CompanionDeployTest, InstallsProgramAndArchiveWithPrivateModes) {
    testsupport::write_file(work_ / "src/sub/bin/proxy.py", "print('proxy')\n");
    const std::string archive = make_archive("video_proxy.7z", {"bin/proxy.py"});
    // The program hash is sent in upper case, so a match must ignore case.
    serve_companion("video_proxy.7z", archive, true);  // the cloud may send upper case
    ASSERT_EQ(run(), 0) << log();
    EXPECT_EQ(companion_webrtc_mode(), "relaycam");
    EXPECT_EQ(testsupport::read_file(dir() + "/relaycam"), kProgram);
    EXPECT_EQ(mode_of(dir() + "/relaycam"), 0755u);
    EXPECT_EQ(mode_of(dir()), 0755u);
    EXPECT_EQ(testsupport::read_file(dir() + "/bin/proxy.py"), "print('proxy')\n");
    EXPECT_THAT(log(), HasSubstr("Download success."));
    EXPECT_THAT(log(), HasSubstr("Extraction success."));
    // The archive password must not be logged even when extraction runs.
    EXPECT_THAT(log(), Not(HasSubstr(kPassword)));
    EXPECT_EQ(part_files(), 0u);

    // A second start with the same answer downloads and extracts nothing.
    offset_ = testsupport::read_file(mylog_file_path()).size();
    // Same answer and files already installed, so no download or extraction line may appear.
    ASSERT_EQ(run(), 0);
    EXPECT_THAT(log(), Not(HasSubstr("Download")));
    EXPECT_THAT(log(), Not(HasSubstr("Extraction")));
}

// The working program survives every failed replacement: a hash that does
// not match (over HTTPS or plain HTTP), a missing hash, a server error, a
// scheme other than http(s).
TEST_F(CompanionDeployTest, FailedDownloadsKeepTheWorkingProgram) {
    // Each case starts from the old program at 0755: a wrong hash over HTTPS, an unreachable port,
    // a wrong hash over plain HTTP, and an ftp link refused by scheme.
    serve("relaycam", kProgram);
    struct Case {
        std::string link;
        std::string hash_member;
        const char* line;
    };
    const std::string good_hash = md5_of_text(work_, kProgram);
    const Case cases[] = {
        {url("relaycam"), R"(,"relaycamHash":"0123456789abcdef0123456789abcdef")", "Download hash check failed"},
        {"https://127.0.0.1:1/relaycam", R"(,"relaycamHash":")" + good_hash + "\"", "Download failed: "},
        {plain_url("relaycam"), R"(,"relaycamHash":"0123456789abcdef0123456789abcdef")", "Download hash check failed"},
        {"ftp://127.0.0.1:1/relaycam", R"(,"relaycamHash":")" + good_hash + "\"", "not an https:// URL"},
    };
    for (const Case& c : cases) {
        testsupport::write_file(dir() + "/relaycam", kOldProgram, 0755);
        s_answer = answer("relaycam", R"(,"relaycamUrl":")" + c.link + "\"" + c.hash_member);
        // A failed download still returns 0; only the log and the unchanged program show it.
        EXPECT_EQ(run(), 0);
        EXPECT_THAT(log(), HasSubstr(c.line)) << c.link;
        EXPECT_THAT(log(), HasSubstr("[ERROR] Download failed."));
        EXPECT_EQ(testsupport::read_file(dir() + "/relaycam"), kOldProgram) << c.link;
        EXPECT_EQ(part_files(), 0u);
    }
    // Without a hash the installed program stays as it is (and loses world write).
    ::chmod((dir() + "/relaycam").c_str(), 0777);
    // With the program present but no hash given, it is kept as it is and its mode is brought back
    // to 0755 from 0777.
    s_answer = answer("relaycam", R"(,"relaycamUrl":")" + url("relaycam") + "\"");
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(log(), HasSubstr("[WARN] relaycamHash is missing, skipping hash check"));
    EXPECT_EQ(testsupport::read_file(dir() + "/relaycam"), kOldProgram);
    EXPECT_EQ(mode_of(dir() + "/relaycam"), 0755u);
}

// A plain-HTTP link is installed when the configuration answer gives its
// hash, and not even fetched without one.
TEST_F(CompanionDeployTest, PlainHttpDownloadIsInstalledOnlyWithItsHash) {
    serve("relaycam", kProgram);
    // Requests of earlier tests stay in the shared server log, so only what follows this offset is
    // checked.
    const size_t seen = plain_requests().size();  // requests of earlier tests
    s_answer = answer("relaycam", R"(,"relaycamUrl":")" + plain_url("relaycam") + "\"");
    EXPECT_EQ(run(), 0);
    // Without a hash a plain-HTTP link is refused before any request, so the server log shows no
    // GET.
    EXPECT_THAT(log(), HasSubstr("Download failed: an http:// URL without a hash"));
    EXPECT_EQ(::access((dir() + "/relaycam").c_str(), F_OK), -1);
    EXPECT_THAT(plain_requests().substr(seen), Not(HasSubstr("GET /relaycam")));

    // With the hash the same link is fetched, checked and installed at mode 0755.
    s_answer = answer("relaycam", R"(,"relaycamUrl":")" + plain_url("relaycam") + R"(","relaycamHash":")" +
                                      md5_of_text(work_, kProgram) + "\"");
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(plain_requests().substr(seen), HasSubstr("GET /relaycam"));
    EXPECT_EQ(testsupport::read_file(dir() + "/relaycam"), kProgram);
    EXPECT_EQ(mode_of(dir() + "/relaycam"), 0755u);
    EXPECT_EQ(part_files(), 0u);
}

// Without a hash from the cloud nothing downloaded is trusted.
TEST_F(CompanionDeployTest, DownloadWithoutHashIsNotInstalled) {
    serve("relaycam", kProgram);
    s_answer = answer("relaycam", R"(,"relaycamUrl":")" + url("relaycam") + "\"");
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(log(), HasSubstr("relaycam file not found, downloading..."));
    EXPECT_THAT(log(), HasSubstr("Download hash check failed. Local: " + md5_of_text(work_, kProgram) + ", Cloud: (none)"));
    EXPECT_EQ(::access((dir() + "/relaycam").c_str(), F_OK), -1);
    EXPECT_EQ(part_files(), 0u);
}

TEST_F(CompanionDeployTest, ArchiveEscapingTheDirectoryIsRefused) {
    testsupport::write_file(work_ / "src/x", "outside\n");
    testsupport::make_dirs(work_ / "src/sub");
    // "../x" is taken relative to src/sub, so it names src/x; the archive is served as evil.7z.
    const std::string archive = make_archive("video_proxy.7z", {"../x"});
    serve_companion("evil.7z", archive);
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(log(), HasSubstr("Extraction refused: unsafe entry ../x"));
    EXPECT_FALSE(testsupport::read_file(board_path("/home/orangepi/x")).size() > 0);
    // Refused again at the next start (the archive is never marked extracted).
    offset_ = testsupport::read_file(mylog_file_path()).size();
    // The refused archive is not recorded as extracted, so each start lists and refuses it again.
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(log(), HasSubstr("Extraction refused"));
}

TEST_F(CompanionDeployTest, FailedExtractionIsRetriedAtTheNextStart) {
    testsupport::write_file(work_ / "src/sub/data.txt", "payload\n");
    const std::string archive = make_archive("video_proxy.7z", {"data.txt"});
    serve_companion("video_proxy.7z", archive);
    // A wrong password makes extraction fail; the archive stays on disk, so the next start
    // extracts it without downloading again.
    Settings wrong = settings();
    wrong.archive_password = "not-the-password";
    settings_replace(wrong);
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(log(), HasSubstr("Extraction failed with code: "));
    // The wrong password must not be logged either.
    EXPECT_THAT(log(), Not(HasSubstr("not-the-password")));

    Settings right = settings();
    right.archive_password = kPassword;
    settings_replace(right);
    offset_ = testsupport::read_file(mylog_file_path()).size();
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(log(), Not(HasSubstr("Downloading 7z")));
    EXPECT_THAT(log(), HasSubstr("Extraction success."));
    EXPECT_EQ(testsupport::read_file(dir() + "/data.txt"), "payload\n");
}

TEST_F(CompanionDeployTest, IncompleteAnswersFail) {
    struct Case {
        std::string body;
        int result;
        // An empty line means the case checks only the result.
        const char* line;  // "" = none expected
    };
    const Case cases[] = {
        {"not json", -1, "JSON Parse Error"},
        {R"({"code":200})", -1, ""},
        {R"({"data":{}})", -1, "moreInfo is null"},
        {R"({"data":{"moreInfo":{"webrtcMode":3}}})", -1, ""},
        {answer("relaycam", ""), -1, "relaycamUrl is missing"},
    };
    for (const Case& c : cases) {
        s_answer = c.body;
        EXPECT_EQ(run(), c.result) << c.body;
        if (c.line[0] != '\0') {
            EXPECT_THAT(log(), HasSubstr(c.line)) << c.body;
        }
    }
    // The last case read the mode before failing on the missing link, so the mode stays as read.
    EXPECT_EQ(companion_webrtc_mode(), "relaycam");  // read before the missing link was found
}

// Builds one-entry listings in the "Path = " form; a ".." component in either slash direction or
// an absolute path is unsafe, while a name that only starts with ".." is not.
TEST(CompanionListing, RefusesPathsLeavingTheDirectory) {
    struct Case {
        const char* entry;
        bool safe;
    };
    const Case cases[] = {{"bin/proxy.py", true}, {"a/../../x", false}, {"/etc/passwd", false},
                          {"..", false},          {"a\\..\\x", false},  {"dir/..hidden", true}};
    for (const Case& c : cases) {
        std::string bad;
        EXPECT_EQ(companion_listing_safe(std::string("----------\nPath = ") + c.entry + "\nSize = 1\n", bad), c.safe)
            << c.entry;
    }
    std::string bad;
    // An entry whose attributes begin with "l" is a symbolic link and is refused.
    EXPECT_FALSE(companion_listing_safe("----------\nPath = l\nAttributes = A lrwxrwxrwx\n", bad));
}

// Every kind of entry the listing can describe: plain files and folders
// pass; symbolic and hard links are refused whatever their target, as is
// any entry path that leaves the folder. The archive's own path, above the
// separator line, is not an entry.
TEST(CompanionListing, EntryKinds) {
    struct Case {
        const char* listing;
        bool safe;
        const char* bad;  // the entry named when refused
    };
    // clang-format off
    const Case cases[] = {
        {"Path = /tmp/video_proxy.7z\nType = 7z\n----------\nPath = bin/proxy.py\nSize = 1\n", true,  ""},
        {"----------\nPath = bin\nAttributes = D drwxr-xr-x\n",                                 true,  ""},
        {"----------\nPath = bin/proxy.py\nAttributes = A -rw-r--r--\n",                        true,  ""},
        {"----------\nPath = l\nAttributes = A lrwxrwxrwx\n",                                   false, "l"},
        {"----------\nPath = s\nSymbolic Link = /etc/passwd\n",                                 false, "s"},
        {"----------\nPath = h\nHard Link = bin/proxy.py\n",                                    false, "h"},
        {"----------\nPath = ok\nSize = 1\n\nPath = h2\nHard Link = ok\n",                      false, "h2"},
        {"----------\nPath = /etc/cron.d/x\n",                                                  false, "/etc/cron.d/x"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Set to a value no case expects, so the check shows the function clears it on success and
        // sets it on refusal.
        std::string bad = "unchanged";
        EXPECT_EQ(companion_listing_safe(c.listing, bad), c.safe) << c.listing;
        EXPECT_EQ(bad, c.bad) << c.listing;
    }
}

}  // namespace
