/*
 * Runs the signaling WebSocket of one push run on the run's GLib main context through libsoup:
 * connect, reconnect two seconds after any loss, ping, and hand incoming messages to the peer
 * session. Outgoing text from any thread goes into a bounded deque under queue_mutex and leaves
 * through flush_tick, one message per tick; other members are touched on the main context, reached
 * from other threads by ctx_invoke. Offers wait for a member id and are debounced; a peer's leave
 * starts a delayed reset that a newer offer voids. ws_signaling_stop sets exiting and removes the
 * timers, and ws_signaling_release drains pending callbacks before the client is dropped.
 */
#include "streaming/push/signaling.h"

#include <libsoup/soup.h>

#include <deque>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "streaming/push/main_context.h"
#include "streaming/push/rtc_client.h"
#include "streaming/push/signaling_message.h"
#include "streaming/push/stream_context.h"
#include "streaming/push/tls_database.h"

namespace {

constexpr unsigned kPingIntervalMs = 3000;
// A socket that has brought nothing (not even the server's pong) for this
// many ping periods is taken for dead: after a network switch the old TCP
// connection can stay half-open, unanswered, until TCP itself gives up
// (a quarter of an hour), and the phone cannot reach us all that while.
constexpr int64_t kSilentPingPeriods = 3;
constexpr unsigned kFlushGapMs = 15;
constexpr unsigned kReconnectMs = 2000;
constexpr unsigned kOfferDebounceMs = 40;
constexpr unsigned kLeaveDeferMs = 8000;
constexpr unsigned short kCloseNormal = 1000;
constexpr unsigned short kCloseGoingAway = 1001;
// Bounded: a socket that stays down for hours must not grow the queue
// without end. Oldest messages go first (stale pings and candidates).
constexpr size_t kMaxQueued = 256;

}  // namespace

// All state of one run's signaling; everything but the queue is touched on
// the run's main loop only.
class SignalingClient {
public:
    // The context reference keeps hand-overs from other threads safe even
    // when they race with the end of the run.
    explicit SignalingClient(stream_context_t& app) : app_(app), ctx_(g_main_context_ref(app.main_ctx)) {}
    ~SignalingClient() { g_main_context_unref(ctx_); }
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    stream_context_t& app_;
    GMainContext* ctx_;
    // Set by ws_signaling_stop before anything is torn down; callbacks and timers check it first
    // so nothing starts again during shutdown.
    std::atomic<bool> exiting{false};
    SoupSession* session = nullptr;
    SoupWebsocketConnection* ws = nullptr;
    std::vector<gulong> ws_handlers;
    // Non-null while a connect is in flight; connect_done clears it, and hard_refresh reads it to
    // avoid starting a second attempt.
    GCancellable* connecting = nullptr;
    std::string url;
    // Timer source ids, 0 meaning none pending; a set flush_id also keeps schedule_flush from
    // arming a second flush chain.
    guint flush_id = 0, ping_id = 0, reconnect_id = 0, debounce_id = 0, leave_id = 0;
    // An offer that came before the member id; only the latest one is kept.
    std::string held_offer;
    std::string debounced_offer;
    // Bumped by every offer; defer_leave_reset compares it with leave_generation to tell whether
    // an offer came during its wait.
    unsigned offer_generation = 0;
    unsigned leave_generation = 0;
    int64_t last_heard_us = 0;  // monotonic: the open socket's last message, or its opening

    std::mutex queue_mutex;
    std::deque<std::string> queue;  // guarded by queue_mutex

    void connect();
    void schedule_flush();
    void flush_tick();
    void on_connected(SoupWebsocketConnection* conn);
    void on_message(const std::string& text);
    void on_closed();
    void check_alive();
    void release_ws();
    void schedule_reconnect();
    void schedule_offer(const std::string& sdp);
    void defer_leave_reset();
    void hard_refresh();
    void soft_refresh();
    void push(const std::string& text);
};

namespace {

bool is_open(SoupWebsocketConnection* ws) {
    return ws != nullptr && soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN;
}

void ws_message_cb(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* s = static_cast<SignalingClient*>(data);
    // Stamped before any filtering, so pongs and binary frames count as signs of life for
    // check_alive too; only text reaches on_message.
    s->last_heard_us = clock_get().monotonic_us();
    if (s->exiting || type != SOUP_WEBSOCKET_DATA_TEXT || message == nullptr) return;
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    s->on_message(std::string(bytes != nullptr ? bytes : "", size));
}

void ws_closed_cb(SoupWebsocketConnection*, gpointer data) { static_cast<SignalingClient*>(data)->on_closed(); }

void connect_done(GObject* session, GAsyncResult* result, gpointer data) {
    auto* s = static_cast<SignalingClient*>(data);
    GError* error = nullptr;
    SoupWebsocketConnection* conn = soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
    // Cleared first on every outcome, so a null connecting always means no connect is in flight.
    g_clear_object(&s->connecting);
    if (conn == nullptr) {
        if (!s->exiting) {
            LOG_LIMITED(error, "webrtcpush: WebSocket connect failed: %s", error != nullptr ? error->message : "?");
            s->schedule_reconnect();
        }
        g_clear_error(&error);
        return;
    }
    // A connect that finished after stop is closed and dropped here, since stop could not see it
    // as ws.
    if (s->exiting) {
        soup_websocket_connection_close(conn, kCloseNormal, nullptr);
        g_object_unref(conn);
        return;
    }
    s->on_connected(conn);
}

std::shared_ptr<SignalingClient> signaling_of(stream_context_t& app) {
    std::lock_guard<std::mutex> lock(app.lock);
    return app.signaling;
}

void set_signaling(stream_context_t& app, std::shared_ptr<SignalingClient> s) {
    std::lock_guard<std::mutex> lock(app.lock);
    app.signaling = std::move(s);
}

GTlsDatabase* tls_database() {
    std::string error;
    GTlsDatabase* db = push_tls_database(error);
    if (db == nullptr) my_zlog_error("webrtcpush: %s", error.c_str());
    return db;
}

}  // namespace

void SignalingClient::push(const std::string& text) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    // A full queue drops its oldest entry: with 256 waiting, the 257th push removes the front
    // before appending.
    if (queue.size() >= kMaxQueued) queue.pop_front();
    queue.push_back(text);
}

void SignalingClient::connect() {
    if (exiting) return;
    if (session == nullptr) {
        GTlsDatabase* db = tls_database();
        // libsoup 3 always verifies the server's certificate and host name.
        session = soup_session_new_with_options("tls-database", db, nullptr);
        if (db != nullptr) g_object_unref(db);
    }
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (msg == nullptr) {
        my_zlog_warn("soup_message_new failed\n");
        return;
    }
    soup_message_headers_append(soup_message_get_request_headers(msg), "Origin",
                                settings().web_client_origin.c_str());
    // The cancellable lets ws_signaling_stop abort this attempt; connect_done receives this raw
    // pointer, which is why ws_signaling_release runs the context dry before the client goes.
    connecting = g_cancellable_new();
    soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, connecting, connect_done,
                                         this);
    g_object_unref(msg);
}

void SignalingClient::on_connected(SoupWebsocketConnection* conn) {
    ws = conn;
    // Counting silence from the opening keeps check_alive from dropping a fresh socket at once on
    // an old timestamp.
    last_heard_us = clock_get().monotonic_us();
    // Handler ids are kept so release_ws can disconnect them before letting go of the connection.
    ws_handlers = {g_signal_connect(conn, "message", G_CALLBACK(ws_message_cb), this),
                   g_signal_connect(conn, "closed", G_CALLBACK(ws_closed_cb), this)};
    my_zlog_info("webrtcpush: WebSocket connected dev=%s",
                 app_.device_number.empty() ? "?" : app_.device_number.c_str());
    schedule_flush();
}

void SignalingClient::release_ws() {
    if (ws == nullptr) return;
    // Disconnecting before the unref keeps a later closed or message signal from calling back into
    // this client.
    for (gulong h : ws_handlers) g_signal_handler_disconnect(ws, h);
    ws_handlers.clear();
    g_clear_object(&ws);
}

void SignalingClient::schedule_flush() {
    // Hops to the main context so any thread may call this; a set flush_id means a chain is
    // already running, so calls coalesce into one.
    ctx_invoke(ctx_, [this] {
        if (exiting || flush_id != 0) return;
        flush_id = ctx_timeout(ctx_, 0, [this] {
            flush_tick();
            return false;
        });
    });
}

void SignalingClient::flush_tick() {
    flush_id = 0;
    // flush_id is already 0 here, so the next schedule_flush, e.g. from on_connected, starts a new
    // chain.
    if (!is_open(ws)) return;  // messages stay queued until the next connection
    std::string text;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (queue.empty()) return;
        text = std::move(queue.front());
        queue.pop_front();
        more = !queue.empty();
    }
    soup_websocket_connection_send_text(ws, text.c_str());
    // One message per tick, 15 ms apart after an immediate first: 10 queued messages take about
    // 135 ms to drain.
    if (more)
        flush_id = ctx_timeout(ctx_, kFlushGapMs, [this] {
            flush_tick();
            return false;
        });
}

void SignalingClient::schedule_reconnect() {
    if (exiting) return;
    // Any armed reconnect is replaced, so repeated failures leave one timer, firing 2 s after the
    // latest.
    ctx_remove(ctx_, reconnect_id);
    reconnect_id = ctx_timeout(ctx_, kReconnectMs, [this] {
        reconnect_id = 0;
        connect();
        return false;
    });
}

void SignalingClient::on_closed() {
    const unsigned code = ws != nullptr ? soup_websocket_connection_get_close_code(ws) : 0;
    const bool media = rtc_client_media_open(app_);
    release_ws();
    if (exiting) return;
    // A new connection brings a new member id, so the old id and any offer held for it are
    // discarded.
    held_offer.clear();
    stream_set_member_id(app_, "");
    // With media open the peer is kept so the stream goes on across the socket loss; otherwise it
    // is reset on a later main-context turn, after this handler returns.
    if (media) {
        LOG_LIMITED(warn, "webrtcpush: WebSocket closed code=%u, reconnect (keep media)", code);
    } else {
        if (rtc_client_is_active(app_)) {
            LOG_LIMITED(warn, "webrtcpush: WebSocket closed code=%u, reconnect (reset peer)", code);
        } else {
            LOG_LIMITED(warn, "webrtcpush: WebSocket closed code=%u, reconnect", code);
        }
        ctx_invoke(ctx_, [this] {
            if (!exiting) rtc_client_reset(app_);
        });
    }
    schedule_reconnect();
}

// Runs with every ping. A silent socket is let go of at once, not closed
// politely: its server would never answer the close either. What follows is
// what any lost socket brings (on_closed): the reconnect, and the peer kept
// while media flows.
void SignalingClient::check_alive() {
    if (exiting || !is_open(ws)) return;
    const int64_t silent_us = clock_get().monotonic_us() - last_heard_us;
    // 3 periods times 3000 ms times 1000 is 9,000,000 microseconds: nine seconds without any
    // incoming frame.
    if (silent_us < kSilentPingPeriods * kPingIntervalMs * 1000) return;
    LOG_LIMITED(warn, "webrtcpush: WebSocket silent for %lld ms (no message, no pong), dropping it",
                static_cast<long long>(silent_us / 1000));
    // The extra reference keeps the connection alive past release_ws inside on_closed; the close
    // comes after the handlers are gone, so it cannot run on_closed a second time.
    SoupWebsocketConnection* dead = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
    on_closed();
    soup_websocket_connection_close(dead, kCloseGoingAway, nullptr);
    g_object_unref(dead);
}

void SignalingClient::schedule_offer(const std::string& sdp) {
    ++offer_generation;
    if (leave_id != 0) {
        ctx_remove(ctx_, leave_id);
        my_zlog_info("webrtcpush: new offer cancels pending stale peer-leave reset");
    }
    if (stream_member_id(app_).empty()) {
        held_offer = sdp;
        my_zlog_info("webrtcpush: phone offer held (awaiting memberId)");
        return;
    }
    my_zlog_info("webrtcpush: phone offer received (%zu bytes), debouncing", sdp.size());
    debounced_offer = sdp;
    // Each offer restarts the 40 ms wait, so a burst collapses to its last: offers at 0 ms and 30
    // ms apply only the second, at about 70 ms.
    ctx_remove(ctx_, debounce_id);
    debounce_id = ctx_timeout(ctx_, kOfferDebounceMs, [this] {
        debounce_id = 0;
        if (debounced_offer.empty()) return false;
        // The offer is moved into the closure and applied on a later context turn, leaving
        // debounced_offer empty.
        ctx_invoke(ctx_, [this, offer = std::exchange(debounced_offer, std::string())] {
            if (exiting) return;
            my_zlog_info("webrtcpush: applying phone offer (libdatachannel)");
            if (rtc_client_handle_offer(app_, offer) != 0)
                my_zlog_error("libdatachannel: failed to apply phone offer");
        });
        return false;
    });
}

void SignalingClient::defer_leave_reset() {
    if (!rtc_client_is_active(app_)) return;
    ctx_remove(ctx_, leave_id);
    // Snapshot of the generation; any offer in the next 8 s changes offer_generation and voids
    // this reset.
    leave_generation = offer_generation;
    leave_id = ctx_timeout(ctx_, kLeaveDeferMs, [this] {
        leave_id = 0;
        if (leave_generation != offer_generation) {
            my_zlog_info("webrtcpush: stale peer-leave reset ignored (new offer generation)");
        } else if (rtc_client_media_open(app_)) {
            my_zlog_info("webrtcpush: stale peer-leave reset ignored (new media already open)");
        } else if (rtc_client_is_active(app_)) {
            my_zlog_info("webrtcpush: peer leave confirmed, release inactive libdatachannel peer");
            rtc_client_reset(app_);
        }
        return false;
    });
    my_zlog_info("webrtcpush: peer left, defer reset %ums for network/device switch", kLeaveDeferMs);
}

void SignalingClient::on_message(const std::string& text) {
    signal_event_t ev = parse_signal_message(text);
    switch (ev.kind) {
        case signal_kind::invalid:
            LOG_LIMITED(warn, "JSON parse error: %s\n", ev.text.c_str());
            break;
        case signal_kind::id:
            stream_set_member_id(app_, ev.text);
            my_zlog_info("webrtcpush: signaling memberId=%s", ev.text.c_str());
            // An offer that arrived before the id now goes through the normal debounce.
            if (!held_offer.empty()) schedule_offer(std::exchange(held_offer, std::string()));
            break;
        case signal_kind::num:
            my_zlog_info("webrtcpush: signaling num peers=%li", ev.number);
            // A count of one or less logs the URL the phone should open.
            if (ev.number <= 1)
                my_zlog_info("webrtcpush: waiting for phone %s/client.html?dev=%s",
                             settings().web_client_origin.c_str(),
                             app_.device_number.empty() ? "?" : app_.device_number.c_str());
            break;
        case signal_kind::offer:
            schedule_offer(ev.text);
            break;
        case signal_kind::leave:
            defer_leave_reset();
            break;
        case signal_kind::candidate: {
            // The parsed candidate is moved into a shared_ptr the closure holds, so it lives until
            // the main-context call applies it.
            auto candidate = std::make_shared<JsonPtr>(std::move(ev.candidate));
            ctx_invoke(ctx_, [this, candidate] {
                if (!exiting) rtc_client_handle_remote_ice(app_, candidate->get());
            });
            break;
        }
        case signal_kind::ignore:
            break;
    }
}

void SignalingClient::hard_refresh() {
    rtc_client_reset(app_);
    // With an open socket the close leads to on_closed through the closed signal, which clears the
    // member id and schedules the reconnect.
    if (is_open(ws)) {
        soup_websocket_connection_close(ws, kCloseNormal, nullptr);
        return;
    }
    if (exiting) return;
    stream_set_member_id(app_, "");
    held_offer.clear();
    if (connecting == nullptr) connect();
}

void SignalingClient::soft_refresh() {
    rtc_client_reset(app_);
    my_zlog_info("webrtcpush soft refresh: libdatachannel peer reset, WS kept");
}

int ws_signaling_start(stream_context_t& app) {
    auto s = std::make_shared<SignalingClient>(app);
    std::string host = settings().signaling_host;
    s->url = "wss://" + host + "/websocket?dev=" + app.device_number;
    // Registered before the timer and connect, so other threads can find the client as soon as it
    // exists.
    set_signaling(app, s);
    SignalingClient* raw = s.get();
    // Pings only while the socket is open: a queue of stale pings sent in a
    // burst after a long outage tells the server nothing. Each tick also
    // checks that the server still answers.
    s->ping_id = ctx_timeout(app.main_ctx, kPingIntervalMs, [raw] {
        // Liveness is checked before pinging, so a socket found dead gets no ping and later ticks
        // idle until the reconnect opens a new one.
        raw->check_alive();
        if (!is_open(raw->ws)) return true;
        raw->push(signal_ping_text());
        raw->schedule_flush();
        return true;
    });
    s->connect();
    return 0;
}

void ws_signaling_stop(stream_context_t& app) {
    std::shared_ptr<SignalingClient> s = signaling_of(app);
    if (!s) return;
    // exiting goes first so callbacks already queued, such as connect_done, bail out instead of
    // rescheduling.
    s->exiting = true;
    for (guint* id : {&s->flush_id, &s->reconnect_id, &s->leave_id, &s->ping_id, &s->debounce_id})
        ctx_remove(s->ctx_, *id);
    if (s->connecting != nullptr) g_cancellable_cancel(s->connecting);
    if (is_open(s->ws)) soup_websocket_connection_close(s->ws, kCloseNormal, nullptr);
    s->release_ws();
    s->held_offer.clear();
    s->debounced_offer.clear();
}

void ws_signaling_release(stream_context_t& app) {
    std::shared_ptr<SignalingClient> s = signaling_of(app);
    if (!s) return;
    // Aborting the session ends any pending connect, whose callback then runs in the loop below.
    if (s->session != nullptr) soup_session_abort(s->session);
    // Let a cancelled connect report back while the client still exists.
    while (g_main_context_iteration(s->ctx_, FALSE)) {
    }
    // The session is dropped only after the drain, and the shared pointer is cleared last, after
    // the queue is emptied.
    g_clear_object(&s->session);
    {
        std::lock_guard<std::mutex> lock(s->queue_mutex);
        s->queue.clear();
    }
    set_signaling(app, nullptr);
}

void ws_send_text(stream_context_t& app, const std::string& text) {
    std::shared_ptr<SignalingClient> s = signaling_of(app);
    if (!s || text.empty() || s->exiting) return;
    s->push(text);
    s->schedule_flush();
}

void ws_signaling_service_burst(stream_context_t& app) {
    std::shared_ptr<SignalingClient> s = signaling_of(app);
    if (s && !s->exiting) s->schedule_flush();
}

bool ws_signaling_ready(stream_context_t& app) {
    std::shared_ptr<SignalingClient> s = signaling_of(app);
    return s && !s->exiting && is_open(s->ws);
}

void ws_signaling_request_refresh(stream_context_t& app) {
    std::shared_ptr<SignalingClient> s = signaling_of(app);
    if (!s || s->exiting) return;
    // Both refreshes run on the main context, where the client's state lives, and check exiting
    // again there since stop may run in between.
    ctx_invoke(s->ctx_, [raw = s.get()] {
        if (!raw->exiting) raw->hard_refresh();
    });
}

void ws_signaling_request_soft_refresh(stream_context_t& app) {
    std::shared_ptr<SignalingClient> s = signaling_of(app);
    if (!s || s->exiting) return;
    ctx_invoke(s->ctx_, [raw = s.get()] {
        if (!raw->exiting) raw->soft_refresh();
    });
}
