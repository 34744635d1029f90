// The shared state of command authorization, internal to the messaging
// layer. Commands are checked on whichever thread delivered them (one per
// broker, plus the local socket) while the cloud's replies arrive on others,
// so everything but two flags lives behind one mutex, reached only through
// VerifyStateLock. The flags are atomics: the dispatcher reads the switch on
// every command, and the cloud's last answer is read on every token check.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "messaging/recent_ids.h"

// Message types of the reports sent here.
constexpr int kMsgVerifyRequest = 3006;  // token for the cloud to verify
constexpr int kMsgSwitchQuery = 3013;    // asks for the verification switch
constexpr int kMsgClearReply = 3021;     // answer to a forced re-verification

// Rejections of one token the cloud may give before commands are refused.
constexpr int kVerifyRejectionsBeforeRefusal = 3;
// Time between a rejection and the re-request it allows.
constexpr int64_t kVerifyRetryAfterUs = 1'000'000;
// The verification counter (5 ms ticks) above which a token is re-verified: 60 s.
constexpr int kVerifyRecheckTicks = 12000;
// Longest token kept; longer ones are refused as unusable.
constexpr size_t kVerifyTokenMax = 1023;
// Requests whose reply has been counted, remembered so that the copies the
// other brokers deliver are not counted again. The copies of one reply come
// within moments of each other, and a request goes out only for a new token,
// a retry or a re-check, so the last few requests are all that can still
// have copies on the way.
constexpr size_t kVerifyAnsweredIdsKept = 16;

struct verify_state_t {
    std::string topic;          // device-number topic of our reports; "" = nowhere to send
    std::string last_seen;      // token of the last gated command
    std::string pending;        // token whose verification is outstanding
    std::string last_verified;  // token the cloud last confirmed
    std::string request_id;     // only_id of the last 3006 ("" = none sent)
    int retry_count = 0;        // rejections of the pending token so far
    std::optional<int64_t> retry_after_us;  // monotonic time the next re-request may go
    RecentIds<kVerifyAnsweredIdsKept> answered_ids;  // requests whose reply was counted

    // The switch query (3013).
    bool query_got_reply = false;
    bool query_gave_up = false;
    int query_sent = 0;
    int64_t query_last_sent_us = 0;  // monotonic
};

// Holds the verification mutex for its lifetime and gives the state.
class VerifyStateLock {
public:
    VerifyStateLock();
    verify_state_t* operator->() { return &state(); }
    verify_state_t& state();

private:
    std::unique_lock<std::mutex> lock_;
};

// The cloud's last answer was good (or none came yet): s_service_verify.
bool verify_service_ok();
void verify_service_set(bool ok);
// g_verify_index: the last decision, 0 may run, 1 refused.
void verify_result_set(int result);
void verify_mode_set(bool on);

// Monotonic now, in microseconds.
int64_t verify_now_us();

// The token as it may appear in the log: at most 6 characters and never more
// than a quarter of it, then "...".
std::string verify_token_mask(const std::string& token);

// Publishes {"body":<body>,"head":{"message_type":type}} unformatted with
// QoS 0 to the report topic. Takes ownership of `body`. Returns the number of
// brokers that took it, or -1 when there is no topic or it cannot be built.
int verify_send_report(int message_type, cJSON* body);
// Makes and stores a new request id (state locked), for a 3006 sent after
// the lock is released with verify_send_request.
std::string verify_new_request_locked(verify_state_t& state);
// Publishes the 3006 for `token` under request id `id`.
void verify_send_request(const std::string& token, const std::string& id);

// Tells the app's driver-switch hook, when one is installed.
void verify_notify_driver_switch();
