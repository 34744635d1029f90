// The remote volume: where the answer carries it, and the poll against a
// local HTTPS fake of the device API (a CA made for the test).
#include <gtest/gtest.h>

#include "streaming/volume_answer.h"

#if VA_NATIVE_PUSH
#include <libsoup/soup.h>

#include <deque>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "streaming/push/audio_sink.h"
#include "streaming/push/volume_control.h"
#include "support/test_pki.h"
#include "support/test_support.h"
#endif

namespace {

// Each row feeds one raw answer body to volume_from_answer. Rows that name two places pin the
// search order: top level, then data, then data.data, then data.result, then result. The first
// place that holds a usable volume wins. For example, in "data.result before result" the reply
// gives 0.7, not 0.5.
TEST(VolumeAnswer, EachPlaceInOrder) {
    struct Case {
        const char* what;
        std::string body;
        bool found;
        double volume;
        const char* problem;  // start of the problem text, "" for none
    } cases[] = {
        {"top level", R"({"businessJson":"{\"volume\":0.8}"})", true, 0.8, ""},
        {"data", R"({"code":200,"data":{"businessJson":"{\"volume\":0.25}"}})", true, 0.25, ""},
        {"data.data", R"({"data":{"data":{"businessJson":"{\"volume\":1}"}}})", true, 1.0, ""},
        {"data.result", R"({"data":{"result":{"businessJson":"{\"volume\":0}"}}})", true, 0.0, ""},
        {"result", R"({"result":{"businessJson":"{\"volume\":0.6}"}})", true, 0.6, ""},
        {"top level before data", R"({"data":{"businessJson":"{\"volume\":0.1}"},"businessJson":"{\"volume\":0.2}"})",
         true, 0.2, ""},
        {"data before data.data",
         R"({"data":{"data":{"businessJson":"{\"volume\":0.3}"},"businessJson":"{\"volume\":0.4}"}})", true, 0.4, ""},
        {"data.result before result",
         R"({"result":{"businessJson":"{\"volume\":0.5}"},"data":{"result":{"businessJson":"{\"volume\":0.7}"}}})",
         true, 0.7, ""},
        {"a non-string businessJson is passed over",
         R"({"businessJson":{"volume":0.9},"result":{"businessJson":"{\"volume\":0.6}"}})", true, 0.6, ""},
        {"above 1 passes unchanged", R"({"businessJson":"{\"volume\":1.7}"})", true, 1.7, ""},
        {"negative", R"({"businessJson":"{\"volume\":-1}"})", false, 0, ""},
        {"null", R"({"businessJson":"{\"volume\":null}"})", false, 0, ""},
        {"a string", R"({"businessJson":"{\"volume\":\"0.8\"}"})", false, 0, ""},
        {"empty businessJson", R"({"businessJson":""})", false, 0, ""},
        {"no businessJson", R"({"data":{"volume":0.8}})", false, 0, ""},
        {"data not an object", R"({"data":"{\"businessJson\":1}"})", false, 0, ""},
        {"outer not JSON", "<html>", false, 0, "parse outer JSON failed: "},
        {"businessJson not JSON", R"({"businessJson":"{volume:0.8}"})", false, 0, "parse businessJson failed: "},
    };
    // The volume listed for a not-found row is never compared; only found, and the start of the
    // problem text, are checked.
    for (const Case& c : cases) {
        const volume_answer_t a = volume_from_answer(c.body);
        EXPECT_EQ(a.found, c.found) << c.what;
        if (c.found) {
            EXPECT_DOUBLE_EQ(a.volume, c.volume) << c.what;
        }
        // Only a prefix of the problem text is compared, so whatever the JSON parser appends after
        // "parse outer JSON failed: " may vary. For an expected "", the prefix has length 0 and
        // always matches.
        EXPECT_EQ(a.problem.substr(0, std::string(c.problem).size()), c.problem) << c.what;
        // This line is what makes "" mean no problem at all, since the prefix check above passes
        // trivially for an empty expectation.
        EXPECT_EQ(a.problem.empty(), c.problem[0] == '\0') << c.what;
    }
}

#if VA_NATIVE_PUSH

// The fake's path must end with this number, and the start log line must carry it as vehicle_id.
constexpr const char* kNumber = "12010100000001";

// One scripted reply of the fake: the HTTP status and the JSON body sent with it.
struct Answer {
    unsigned status;
    std::string body;
};

// The device API's volume endpoint on an HTTPS port of 127.0.0.1: answers
// from a script, the last one repeated; counts the requests.
class DeviceApiFake {
public:
    // Blocks until the server thread has published a port or flagged a failure, so port() is
    // settled once construction returns; after a failure it stays 0.
    DeviceApiFake(const std::string& cert, const std::string& key, std::vector<Answer> script)
        : script_(script.begin(), script.end()) {
        thread_ = std::thread([this, cert, key] { serve(cert, key); });
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return port_ != 0 || failed_; });
    }
    // When listening failed, loop_ is null, and serve returns without running a loop, so the join
    // alone ends the thread.
    ~DeviceApiFake() {
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        thread_.join();
    }
    int port() const { return port_; }
    int requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::string last_path() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_path_;
    }

private:
    // Runs on the server thread for each request under the handler's path. The last scripted
    // answer is never popped, so it repeats: with 7 answers and 9 requests, requests 7 to 9 all
    // get the seventh.
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self_ptr) {
        auto* self = static_cast<DeviceApiFake*>(self_ptr);
        Answer a;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->requests_;
            self->last_path_ = path;
            a = self->script_.front();
            if (self->script_.size() > 1) self->script_.pop_front();
        }
        // SOUP_MEMORY_COPY makes libsoup keep its own copy of the body, so the local Answer may go
        // away when this returns.
        soup_server_message_set_status(msg, a.status, nullptr);
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, a.body.data(), a.body.size());
    }

    // Pushing a fresh GMainContext as thread default makes the server's sources attach to this
    // thread's loop instead of the global default context.
    void serve(const std::string& cert, const std::string& key) {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        GError* error = nullptr;
        GTlsCertificate* tls = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
        SoupServer* server = tls != nullptr ? soup_server_new("tls-certificate", tls, nullptr) : nullptr;
        const bool listening = server != nullptr &&
                               soup_server_listen_local(server, 0,
                                                        static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS |
                                                                                             SOUP_SERVER_LISTEN_IPV4_ONLY),
                                                        &error);
        if (listening) {
            // A libsoup handler path also matches its subpaths, so
            // "/api/drive/use/status/<number>" reaches handle.
            soup_server_add_handler(server, "/api/drive/use/status", handle, this, nullptr);
            GSList* uris = soup_server_get_uris(server);
            // Port 0 asked the system for any free port; the chosen one is read back from the
            // first URI the server reports, or 0 if it reports none.
            const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            // loop_ is set before port_ is published under the lock, so by the time the
            // constructor returns, the destructor can see a loop to quit.
            loop_ = g_main_loop_new(ctx, FALSE);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                port_ = port;
            }
        } else {
            // ADD_FAILURE marks the test failed without aborting this thread; failed_ then
            // releases the waiting constructor.
            ADD_FAILURE() << "fake device API: " << (error != nullptr ? error->message : "?");
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
        }
        g_clear_error(&error);
        ready_.notify_all();
        if (loop_ != nullptr) {
            // Runs until the destructor quits the loop. Cleanup then goes loop, server,
            // certificate, context, the reverse of creation.
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
        }
        if (server != nullptr) g_object_unref(server);
        if (tls != nullptr) g_object_unref(tls);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    std::deque<Answer> script_;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable ready_;
    int port_ = 0;          // guarded by mutex_
    bool failed_ = false;   // guarded by mutex_
    int requests_ = 0;      // guarded by mutex_
    std::string last_path_;  // guarded by mutex_
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

std::string business(double volume) {
    char text[96];
    std::snprintf(text, sizeof text, R"("businessJson":"{\"volume\":%g}")", volume);
    return text;
}

// SetUp creates a test PKI and opens the board with its CA as ca_file, so the poll trusts servers
// signed by that CA. use_server then points api_base_url at the fake's port.
class VolumePollTest : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = testsupport::make_test_pki(dir_, true);
        Settings s;
        s.ca_file = pki_.ca;
        ASSERT_EQ(board_.open(s), 0);
    }
    void use_server(const DeviceApiFake& api) {
        Settings s = settings();
        s.api_base_url = "https://127.0.0.1:" + std::to_string(api.port());
        settings_replace(s);
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()); }
    int count(const std::string& text) const { return testsupport::count_of(log(), text); }

    testsupport::TempDir dir_;
    testsupport::TestPki pki_;
    testsupport::LoggedBoardRoot board_;
    ManualClock clock_;  // the 3 s between polls pass at once
};

// Trace of the 9 polls: 0.8 is set, the repeat 0.8 and 0.8004 must change nothing, the 404 is
// logged, -1 counts as not found, the empty body is logged, and 0.3 is set. Polls 8 and 9 repeat
// 0.3 and change nothing, so exactly 2 "volume set to" lines appear. The 8 gaps of 3 s give at
// least 24000000 µs.
TEST_F(VolumePollTest, ChangesAppliedOnceAndFailuresLogged) {
    DeviceApiFake api(pki_.server_cert, pki_.server_key,
                      {{200, "{\"data\":{" + business(0.8) + "}}"},
                       {200, "{\"data\":{" + business(0.8) + "}}"},
                       {200, "{" + business(0.8004) + "}"},
                       {404, "{}"},
                       {200, "{" + business(-1) + "}"},
                       {200, ""},
                       {200, "{\"result\":{" + business(0.3) + "}}"}});
    use_server(api);
    std::string error;
    AudioSinkPtr sink = audio_sink_start("", error);
    // Installed before the control starts, so the control's waits between polls go to clock_
    // rather than real time.
    ScopedClock clock(clock_);
    auto control = volume_control_start(kNumber, sink.get());
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(testsupport::wait_until([&] { return api.requests() >= 9; }, std::chrono::seconds(20))) << log();
    // Stopped before the log is read, so the counts below cannot grow while being checked.
    volume_control_stop(control);
    EXPECT_EQ(api.last_path(), std::string("/api/drive/use/status/") + kNumber);
    EXPECT_EQ(count("volume_control: started vehicle_id=12010100000001 interval=3s"), 1);
    EXPECT_EQ(count("volume_control: volume set to 0.800"), 1) << "the same answer twice and 0.8004 change nothing";
    EXPECT_EQ(count("volume_control: volume set to"), 2);
    EXPECT_EQ(count("volume_control: HTTP 404 for https://127.0.0.1:"), 1);
    EXPECT_EQ(count("volume_control: volume not found in response"), 1);
    EXPECT_EQ(count("volume_control: empty response body for"), 1);
    EXPECT_EQ(count("volume_control: volume set to 0.300"), 1);
    EXPECT_GE(clock_.slept_us(), 8 * 3000000) << "3 s between polls";
}

// The fake presents a certificate not signed by the test CA, so the TLS handshake fails before any
// HTTP request reaches handle. Waiting for two failures shows the poll goes on after a refused
// connection.
TEST_F(VolumePollTest, ServerNotSignedByTheCaIsRefused) {
    DeviceApiFake api(pki_.other_cert, pki_.other_key, {{200, "{" + business(0.9) + "}"}});
    use_server(api);
    std::string error;
    AudioSinkPtr sink = audio_sink_start("", error);
    ScopedClock clock(clock_);
    auto control = volume_control_start(kNumber, sink.get());
    ASSERT_TRUE(testsupport::wait_until([&] { return count("volume_control: request failed for") >= 2; },
                                        std::chrono::seconds(20)))
        << log();
    volume_control_stop(control);
    EXPECT_EQ(api.requests(), 0) << "no request reaches a server we do not trust";
    EXPECT_EQ(count("volume_control: volume set to"), 0);
}

// An empty number and a null sink are each refused, with one log line apiece.
TEST_F(VolumePollTest, InvalidArgs) {
    std::string error;
    AudioSinkPtr sink = audio_sink_start("", error);
    EXPECT_EQ(volume_control_start("", sink.get()), nullptr);
    EXPECT_EQ(volume_control_start(kNumber, nullptr), nullptr);
    EXPECT_EQ(count("volume_control: invalid args"), 2);
}

// The singleton follows the most recently started sink. Stopping an older sink leaves it in place;
// stopping the latest clears it to null. A successful start resets error from "stale" to "".
TEST(AudioSinkRecord, SingletonIsTheLatestRunningSink) {
    std::string error = "stale";
    AudioSinkPtr first = audio_sink_start("plughw:2,0", error);
    EXPECT_EQ(error, "");
    AudioSinkPtr second = audio_sink_start("plughw:2,0", error);
    EXPECT_EQ(g_audio_sink_singleton.load(), second.get());
    audio_sink_stop(first);
    EXPECT_EQ(g_audio_sink_singleton.load(), second.get()) << "stopping an older sink keeps the latest";
    audio_sink_stop(second);
    EXPECT_EQ(g_audio_sink_singleton.load(), nullptr);
}

#endif

}  // namespace
