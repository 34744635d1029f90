// Local command socket: envelopes written by local programs reach dispatch,
// bad input does not stop the server, and start/stop can be repeated.
#include "messaging/ipc_socket.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "core/settings.h"
#include "core/mylog.h"
#include "messaging/dispatch.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testsupport::read_file;

// Polls for an effect of the server thread; false after two seconds.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Connects, writes the text in one go and closes, as a local program does.
bool send_text(const std::string& path, const std::string& text) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string envelope(int type) {
    return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{}})";
}

int thread_count() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dir != nullptr && readdir(dir) != nullptr) ++n;
    if (dir != nullptr) closedir(dir);
    return n;
}

class IpcSocketTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(board_root_.open(), 0);
        testsupport::make_dirs(root_ / "tmp");
        path_ = board_path("/tmp/device_msg.sock");
    }
    void TearDown() override { ipc_stop_unix_server(); }
    std::string log_text() const { return read_file(mylog_file_path()); }
    // Message types no handler knows: dispatch records them and does nothing else.
    bool delivered(int type) {
        return send_text(path_, envelope(type)) && eventually([type] { return dispatch_last_message_type() == type; });
    }

    testsupport::LoggedBoardRoot board_root_;
    const testsupport::TempDir& root_ = board_root_.root();
    std::string path_;
};

TEST_F(IpcSocketTest, DefaultSocketIsOpenToEveryoneAndDeliversEnvelopes) {
    ASSERT_EQ(init_ipc_unix_server(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_TRUE(delivered(9101));
    EXPECT_TRUE(delivered(9102));
    EXPECT_THAT(log_text(), HasSubstr("IPC Unix socket 服务已启动: " + path_));
}

TEST_F(IpcSocketTest, InvalidJsonIsLoggedAndTheNextConnectionIsServed) {
    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    ASSERT_TRUE(send_text(path_, "not json {"));
    EXPECT_TRUE(eventually([this] { return log_text().find("IPC 收到无效 JSON") != std::string::npos; }));
    // A client that connects and writes nothing is closed without a word.
    ASSERT_TRUE(send_text(path_, ""));
    EXPECT_TRUE(delivered(9201));
}

TEST_F(IpcSocketTest, SecondStartReturnsZeroWithoutASecondServer) {
    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    const int threads = thread_count();
    const std::string other = root_ / "tmp/other.sock";
    EXPECT_EQ(ipc_start_unix_server(other.c_str()), 0);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_NE(access(other.c_str(), F_OK), 0);  // the second start bound nothing
    EXPECT_TRUE(delivered(9301));
}

TEST_F(IpcSocketTest, StaleSocketFileDoesNotPreventTheStart) {
    // What a crashed run leaves behind: a bound socket file nobody listens on.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(stale);

    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    EXPECT_TRUE(delivered(9401));
}

TEST_F(IpcSocketTest, StopEndsServingAndALaterStartWorks) {
    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    ipc_stop_unix_server();
    EXPECT_FALSE(send_text(path_, envelope(9501)));  // nobody listens any more
    ipc_stop_unix_server();                           // stopping a stopped server does nothing

    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    EXPECT_TRUE(delivered(9502));
}

// The bytes of one connection, handled without a socket.
TEST_F(IpcSocketTest, MessageBytesUpToTheFirstNulAreDispatched) {
    const std::string text = envelope(9601);
    EXPECT_EQ(ipc_handle_message(text.data(), text.size()), 0);
    EXPECT_EQ(dispatch_last_message_type(), 9601);

    // Whatever follows a NUL is not part of the message.
    const std::string with_tail = envelope(9602) + std::string(1, '\0') + "not json {";
    EXPECT_EQ(ipc_handle_message(with_tail.data(), with_tail.size()), 0);
    EXPECT_EQ(dispatch_last_message_type(), 9602);
    const std::string nul_first = std::string(1, '\0') + envelope(9603);
    EXPECT_EQ(ipc_handle_message(nul_first.data(), nul_first.size()), -1);
    EXPECT_EQ(dispatch_last_message_type(), 9602);

    EXPECT_EQ(ipc_handle_message("not json {", 10), -1);
    EXPECT_EQ(ipc_handle_message(text.data(), 0), -1);
    EXPECT_EQ(ipc_handle_message(nullptr, 5), -1);
    // An envelope without a type is JSON but not a message.
    const std::string no_type = R"({"head":{},"body":{}})";
    EXPECT_EQ(ipc_handle_message(no_type.data(), no_type.size()), 3);
}

// An envelope of exactly `size` bytes: spaces before its closing brace.
std::string padded_envelope(int type, size_t size) {
    const std::string text = envelope(type);
    return text.substr(0, text.size() - 1) + std::string(size - text.size(), ' ') + "}";
}

TEST_F(IpcSocketTest, OnlyTheFirst4095BytesOfAConnectionCount) {
    const std::string fits = padded_envelope(9701, 4095);
    EXPECT_EQ(ipc_handle_message(fits.data(), fits.size()), 0);
    EXPECT_EQ(dispatch_last_message_type(), 9701);
    // One byte more and the closing brace is cut off.
    const std::string cut = padded_envelope(9702, 4096);
    EXPECT_EQ(ipc_handle_message(cut.data(), cut.size()), -1);
    EXPECT_EQ(dispatch_last_message_type(), 9701);

    // The server reads the same way: the long envelope is dropped as invalid
    // and the one of 4095 bytes after it is served.
    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    ASSERT_TRUE(send_text(path_, padded_envelope(9703, 4096)));
    ASSERT_TRUE(send_text(path_, padded_envelope(9704, 4095)));
    EXPECT_TRUE(eventually([] { return dispatch_last_message_type() == 9704; }));
    EXPECT_THAT(log_text(), HasSubstr("IPC 收到无效 JSON"));
}

// Waits for the server thread's background retry (every 2 s).
bool within_five_seconds(const std::function<bool()>& done) {
    return testsupport::wait_until(done, std::chrono::seconds(5));
}

// Whatever another user put at the socket path is left alone: the agent does
// not fail, logs why, and serves once the path is free again.
TEST_F(IpcSocketTest, ATakenPathIsLeftAloneAndRetried) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> take;  // puts something at the path
        const char* log;
    };
    const std::string target = root_ / "someone-elses-file";
    const Case cases[] = {
        {"directory", [](const std::string& p) { testsupport::make_dirs(p); }, "路径已被占用"},
        {"regular file", [](const std::string& p) { testsupport::write_file(p, "mine"); }, "路径已被占用"},
        {"link to a file", [&target](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         "路径已被占用"},
        {"missing folder", [](const std::string&) {}, "unix socket 绑定失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(target, "keep me");
        const std::string path = c.name == std::string("missing folder") ? root_ / "gone/x.sock" : path_;
        c.take(path);
        struct stat before {};
        const bool taken = lstat(path.c_str(), &before) == 0;
        const std::string retrying = "IPC Unix socket 暂不可用，后台重试: " + path;
        const int retries_before = testsupport::count_of(log_text(), retrying);
        EXPECT_EQ(ipc_start_unix_server(path.c_str()), 0) << "the agent runs on without the socket";
        EXPECT_THAT(log_text(), HasSubstr(c.log));
        EXPECT_EQ(testsupport::count_of(log_text(), retrying), retries_before + 1);
        if (taken) {
            struct stat after {};
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "still the same thing at the path";
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        EXPECT_EQ(read_file(target), "keep me");

        // Freed, the path gets the socket without a restart.
        if (c.name == std::string("directory")) rmdir(path.c_str());
        else if (c.name == std::string("missing folder")) testsupport::make_dirs(root_ / "gone");
        else unlink(path.c_str());
        const int type = 9800 + static_cast<int>(&c - cases);
        EXPECT_TRUE(within_five_seconds([&] {
            return send_text(path, envelope(type)) && eventually([type] { return dispatch_last_message_type() == type; });
        }));
        EXPECT_THAT(log_text(), HasSubstr("IPC Unix socket 服务已启动: " + path));
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0777u) << "open to every local user";
        ipc_stop_unix_server();
        unlink(path.c_str());
    }
}

// A stop during the retries ends the thread at once.
TEST_F(IpcSocketTest, StopEndsTheRetriesAtOnce) {
    testsupport::make_dirs(path_);
    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    ipc_stop_unix_server();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// With ipc_allowed_uids set, only the listed users' connections are served;
// the peer's uid comes from the kernel (SO_PEERCRED), not from the message.
TEST_F(IpcSocketTest, OnlyListedUsersAreServed) {
    const std::string me = std::to_string(geteuid());
    const std::string other = std::to_string(geteuid() + 4242);
    struct Case {
        std::string list;
        bool served;
    };
    const Case cases[] = {{"", true}, {me, true}, {other + ", " + me, true}, {other, false}};
    ASSERT_EQ(ipc_start_unix_server(path_.c_str()), 0);
    int type = 9900;
    for (const Case& c : cases) {
        Settings s = settings();
        s.ipc_allowed_uids = c.list;
        settings_replace(s);
        ++type;
        if (c.served) {
            EXPECT_TRUE(delivered(type)) << c.list;
            continue;
        }
        ASSERT_TRUE(send_text(path_, envelope(type)));
        EXPECT_TRUE(eventually([this, &me] { return log_text().find("IPC 拒绝 uid " + me) != std::string::npos; }))
            << c.list;
        EXPECT_NE(dispatch_last_message_type(), type) << c.list;
    }
}

struct BadPathCase {
    const char* name;
    std::string path;
    const char* error;
};
void PrintTo(const BadPathCase& c, std::ostream* os) { *os << c.name; }


class IpcBadPathTest : public IpcSocketTest, public testing::WithParamInterface<BadPathCase> {};

TEST_P(IpcBadPathTest, StartFailsWithTheReason) {
    const std::string path = GetParam().path.empty() ? GetParam().path : root_ / GetParam().path;
    EXPECT_EQ(ipc_start_unix_server(path.c_str()), -1);
    EXPECT_THAT(log_text(), HasSubstr(GetParam().error));
    // A failed start leaves the server stopped: the default path still starts.
    EXPECT_EQ(ipc_start_unix_server(path_.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, IpcBadPathTest,
                         testing::Values(BadPathCase{"TooLong", std::string(120, 'a'), "unix socket 路径无效"},
                                         BadPathCase{"Empty", "", "unix socket 路径无效"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
