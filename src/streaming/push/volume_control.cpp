/*
 * Runs a background thread that fetches the vehicle's status over HTTPS and applies the volume it
 * reports to the audio sink. volume_control_start sets the sink to 0.5, matching current_volume_'s
 * starting value, then starts run() on its own thread. run builds one session and calls poll once
 * per interval, sleeping in short steps so a stop is seen quickly. The destructor sets poll_stop_,
 * cancels any request in flight through cancel_, then joins, so the sink is not touched once
 * destruction returns.
 */
#include "streaming/push/volume_control.h"

#include <libsoup/soup.h>

#include <cmath>
#include <utility>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "streaming/push/audio_sink.h"
#include "streaming/push/tls_database.h"
#include "streaming/volume_answer.h"

namespace {

constexpr int kPollIntervalS = 3;
// The wait is cut into 100 ms steps, so a stop is noticed within about 0.1 s rather than after the
// full 3 s.
constexpr int64_t kWaitStepUs = 100000;
constexpr guint kTimeoutS = 5;
constexpr double kStartVolume = 0.5;
// Differences from current_volume_ this small are ignored, so the same answer repeated does not
// set the sink again.
constexpr double kMinChange = 0.001;
constexpr unsigned kHttpOk = 200;

struct SessionUnref {
    void operator()(SoupSession* s) const { g_object_unref(s); }
};
struct MessageUnref {
    void operator()(SoupMessage* m) const { g_object_unref(m); }
};
struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};

// A session verifying against our CA store; nullptr (logged) when the store
// cannot be read.
std::unique_ptr<SoupSession, SessionUnref> make_session() {
    std::string error;
    GTlsDatabase* db = push_tls_database(error);
    if (db == nullptr) {
        my_zlog_warn("volume_control: %s", error.c_str());
        return nullptr;
    }
    std::unique_ptr<SoupSession, SessionUnref> session(
        soup_session_new_with_options("tls-database", db, "timeout", kTimeoutS, "idle-timeout", kTimeoutS, nullptr));
    g_object_unref(db);
    return session;
}

}  // namespace

VolumeControl::VolumeControl(std::string vehicle_id, AudioSink* sink)
    : vehicle_id_(std::move(vehicle_id)), sink_(sink), cancel_(g_cancellable_new()) {}

VolumeControl::~VolumeControl() {
    // The order matters: the flag stops the loop, the cancel aborts a blocking send_and_read, and
    // the join comes before cancel_ is freed.
    poll_stop_.store(true, std::memory_order_release);
    g_cancellable_cancel(cancel_);
    if (thread_.joinable()) thread_.join();
    g_object_unref(cancel_);
}

std::unique_ptr<VolumeControl> volume_control_start(const std::string& vehicle_id, AudioSink* sink) {
    if (vehicle_id.empty() || sink == nullptr) {
        my_zlog_error("volume_control: invalid args");
        return nullptr;
    }
    auto control = std::make_unique<VolumeControl>(vehicle_id, sink);
    audio_sink_set_volume(sink, kStartVolume);
    // The thread gets a raw pointer, which stays valid because the destructor joins before any
    // member goes away.
    control->thread_ = std::thread(&VolumeControl::run, control.get());
    my_zlog_info("volume_control: started vehicle_id=%s interval=%ds", vehicle_id.c_str(), kPollIntervalS);
    return control;
}

void volume_control_stop(std::unique_ptr<VolumeControl>& control) { control.reset(); }

void VolumeControl::run() {
    // The session lives on this thread: libsoup's synchronous calls run on
    // the thread that uses them.
    auto session = make_session();
    const std::string url = settings().api_base_url + "/api/drive/use/status/" + vehicle_id_;
    while (!poll_stop_.load(std::memory_order_acquire)) {
        if (session) poll(session.get(), url);
        // Waits 3 s as 30 steps of 100 ms and returns as soon as the stop flag is set.
        for (int64_t waited = 0; waited < int64_t{kPollIntervalS} * 1000000; waited += kWaitStepUs) {
            if (poll_stop_.load(std::memory_order_acquire)) return;
            clock_get().sleep_us(kWaitStepUs);
        }
    }
}

void VolumeControl::poll(SoupSession* session, const std::string& url) {
    std::unique_ptr<SoupMessage, MessageUnref> msg(soup_message_new("GET", url.c_str()));
    if (!msg) {
        LOG_LIMITED(warn, "volume_control: failed to create request for %s", url.c_str());
        return;
    }
    GError* error = nullptr;
    std::unique_ptr<GBytes, BytesUnref> body(soup_session_send_and_read(session, msg.get(), cancel_, &error));
    if (!body) {
        // A failure during a stop is the cancellation itself, so it is not logged.
        if (!poll_stop_.load(std::memory_order_acquire))
            LOG_LIMITED(warn, "volume_control: request failed for %s: %s", url.c_str(),
                        error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return;
    }
    const unsigned status = soup_message_get_status(msg.get());
    if (status != kHttpOk) {
        LOG_LIMITED(warn, "volume_control: HTTP %u for %s", status, url.c_str());
        return;
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
    if (data == nullptr || size == 0) {
        LOG_LIMITED(warn, "volume_control: empty response body for %s", url.c_str());
        return;
    }
    const volume_answer_t answer = volume_from_answer(std::string(data, size));
    if (!answer.problem.empty()) LOG_LIMITED(warn, "volume_control: %s", answer.problem.c_str());
    if (!answer.found) {
        LOG_LIMITED(warn, "volume_control: volume not found in response");
        return;
    }
    // Example: current 0.5 and answer 0.5008 differ by 0.0008, at most 0.001, so nothing changes;
    // an answer of 0.6 is applied and remembered.
    if (std::fabs(answer.volume - current_volume_) <= kMinChange) return;
    audio_sink_set_volume(sink_, answer.volume);
    current_volume_ = answer.volume;
    my_zlog_info("volume_control: volume set to %.3f", answer.volume);
}
