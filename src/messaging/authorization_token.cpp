// The token check of gated commands and the cloud's side of it: requests to
// verify a token (3006), the replies (2006) and the forced re-verification
// (2016, answered by 3021).
//
// A token that has not expired is accepted while the cloud's last answer was
// good; the cloud's verdict arrives later on another thread and takes effect
// from the next command. Every decision about which requests to send is taken
// under the verification mutex, so a command delivered by two brokers at once
// asks the cloud once; the requests themselves are published after the lock
// is released. Likewise a reply delivered by every broker counts once.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/time_base.h"
#include "messaging/authorization.h"
#include "messaging/authorization_state.h"

namespace {

// The requests one token check sends, decided under the lock.
struct token_plan_t {
    std::string retry_token;  // pending token asked for again after a rejection
    std::string retry_id;
    int retry_attempt = 0;
    std::string new_id;  // request for a token not seen before
    bool first_token = false;
    std::string recheck_id;  // periodic or forced re-verification
};

// "token_time": decimal digits only, no sign or spaces, within 64 bits.
bool parse_expiry(const char* text, uint64_t& out) {
    uint64_t value = 0;
    if (*text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// True while the token's expiry lies ahead of the wall clock. A clock that
// cannot be read lets no token through: the check cannot be made.
bool token_unexpired(const char* expiry_text) {
    uint64_t expiry = 0;
    const int64_t now_ms = clock_get().wall_ms();
    if (!parse_expiry(expiry_text, expiry) || now_ms < 0) return false;
    return expiry > static_cast<uint64_t>(now_ms / 1000);
}

// After one or two rejections the pending token is asked for again by the
// first command at least a second later.
void plan_retry_locked(verify_state_t& s, token_plan_t& plan) {
    const bool rejected_before = s.retry_count > 0 && s.retry_count < kVerifyRejectionsBeforeRefusal;
    if (!rejected_before || !s.retry_after_us || verify_now_us() < *s.retry_after_us) return;
    s.retry_after_us.reset();
    plan.retry_token = s.pending;
    plan.retry_attempt = s.retry_count + 1;
    plan.retry_id = verify_new_request_locked(s);
}

// A new token restarts verification; the counter restarts with it, under
// this lock, so that a second thread with the same token sees no
// re-verification due either.
void plan_new_token_locked(verify_state_t& s, const std::string& token, token_plan_t& plan) {
    plan.first_token = s.last_seen.empty();
    s.last_seen = token;
    s.pending = token;
    s.retry_count = 0;
    s.retry_after_us.reset();
    plan.new_id = verify_new_request_locked(s);
    time_base_verify_set(0);
}

// One request at most per check: a new token makes the retry of the old one
// pointless (its answer would carry an id no longer current and be taken as
// a refusal), and a retry or new request already serves as re-verification.
token_plan_t plan_requests(const std::string& token, bool unexpired) {
    token_plan_t plan;
    VerifyStateLock lock;
    verify_state_t& s = lock.state();
    if (s.last_seen == token)
        plan_retry_locked(s, plan);
    else
        plan_new_token_locked(s, token, plan);
    const bool recheck_due = unexpired && time_base_verify_take_if_above(kVerifyRecheckTicks);
    if (recheck_due && plan.retry_id.empty() && plan.new_id.empty()) plan.recheck_id = verify_new_request_locked(s);
    return plan;
}

void send_planned(const token_plan_t& plan, const std::string& token) {
    if (!plan.retry_id.empty()) {
        verify_send_request(plan.retry_token, plan.retry_id);
        my_zlog_info("距上次失败已过%d秒，发起第%d次重试验证, token=%s", static_cast<int>(kVerifyRetryAfterUs / 1'000'000),
                     plan.retry_attempt, verify_token_mask(plan.retry_token).c_str());
    }
    if (!plan.new_id.empty()) {
        verify_send_request(token, plan.new_id);
        if (plan.first_token)
            my_zlog_info("首次token，发起验证, token=%s", verify_token_mask(token).c_str());
        else
            my_zlog_info("token变化，发起验证, token=%s", verify_token_mask(token).c_str());
        if (!plan.first_token) verify_notify_driver_switch();
    }
    if (!plan.recheck_id.empty()) verify_send_request(token, plan.recheck_id);
}

enum class token_problem_t { none, missing, empty, too_long };

token_problem_t token_problem(const cJSON* token, const cJSON* expiry) {
    if (token == nullptr || expiry == nullptr) return token_problem_t::missing;
    if (!cJSON_IsString(token) || !cJSON_IsString(expiry) || token->valuestring[0] == '\0' ||
        expiry->valuestring[0] == '\0')
        return token_problem_t::empty;
    // Tokens are kept to 1023 characters; a longer one could only be checked
    // in part, so it is refused outright (with a line of its own) and never
    // sent to the cloud.
    if (std::strlen(token->valuestring) > kVerifyTokenMax) return token_problem_t::too_long;
    return token_problem_t::none;
}

void log_token_problem(token_problem_t problem, const cJSON* token) {
    switch (problem) {
    case token_problem_t::missing:
        LOG_LIMITED(warn, "JWT验证失败: token或token_time字段缺失");
        break;
    case token_problem_t::empty:
        LOG_LIMITED(error, "JWT验证失败: token或token_time为空");
        break;
    case token_problem_t::too_long:
        LOG_LIMITED(warn, "JWT验证失败: token过长(%zu字符)，拒绝", std::strlen(token->valuestring));
        break;
    case token_problem_t::none:
        break;
    }
}

}  // namespace

int receive_jwt(const cJSON* body, bool* allowed) {
    bool ignored = false;
    bool& decision = allowed != nullptr ? *allowed : ignored;
    decision = false;
    const cJSON* token_item = cJSON_GetObjectItemCaseSensitive(body, "token");
    const cJSON* expiry_item = cJSON_GetObjectItemCaseSensitive(body, "token_time");
    const token_problem_t problem = token_problem(token_item, expiry_item);
    if (problem != token_problem_t::none) {
        log_token_problem(problem, token_item);
        verify_result_set(1);
        return 1;
    }
    const std::string token = token_item->valuestring;
    const bool unexpired = token_unexpired(expiry_item->valuestring);
    send_planned(plan_requests(token, unexpired), token);
    if (!unexpired) {
        LOG_LIMITED(warn, "JWT验证失败: token已过期, token=%s", verify_token_mask(token).c_str());
        verify_result_set(1);
        return 0;
    }
    // Once the cloud has refused, commands stay refused until it confirms a
    // request again: clearing the answer always refuses.
    decision = verify_service_ok();
    verify_result_set(decision ? 0 : 1);
    return 0;
}

namespace {

enum class reply_outcome_t { duplicate, wrong_id, confirmed, rejected_retry, refused };

// Applies one well-formed reply under the lock; `pending` and `count` tell
// the log what it was about.
reply_outcome_t apply_reply(const char* only_id, const char* status, std::string& pending, int& count) {
    VerifyStateLock lock;
    verify_state_t& s = lock.state();
    // Requests go out on every broker and the cloud answers each copy, so
    // one answer arrives once per broker; it counts once. A late copy of an
    // earlier request's answer is no answer to another request either.
    if (s.answered_ids.contains(only_id)) return reply_outcome_t::duplicate;
    // A reply when no request is outstanding answers nothing we asked.
    if (s.request_id.empty() || s.request_id != only_id) {
        verify_service_set(false);
        verify_result_set(1);
        return reply_outcome_t::wrong_id;
    }
    s.answered_ids.remember(only_id);
    pending = s.pending;
    if (std::strcmp(status, "1") == 0) {
        verify_service_set(true);
        verify_result_set(0);
        s.last_verified = s.pending;
        s.retry_count = 0;
        s.retry_after_us.reset();
        return reply_outcome_t::confirmed;
    }
    // Held at the limit: further rejections change nothing.
    if (s.retry_count < kVerifyRejectionsBeforeRefusal) ++s.retry_count;
    count = s.retry_count;
    if (count < kVerifyRejectionsBeforeRefusal) {
        s.retry_after_us = verify_now_us() + kVerifyRetryAfterUs;
        return reply_outcome_t::rejected_retry;
    }
    verify_service_set(false);
    verify_result_set(1);
    return reply_outcome_t::refused;
}

}  // namespace

int message2006_verify(const cJSON* body) {
    const char* status = json_get_string(body, "status");
    const char* only_id = json_get_string(body, "only_id");
    // A reply whose members are missing or of another kind is as unusable as none.
    if (status == nullptr || only_id == nullptr) {
        my_zlog_warn("验证为空");
        verify_service_set(false);
        verify_result_set(1);
        return 1;
    }
    std::string pending;
    int count = 0;
    switch (apply_reply(only_id, status, pending, count)) {
    case reply_outcome_t::duplicate:
        // Info rather than a level of its own: the logger has none below it,
        // and with n brokers every request brings n - 1 of these lines, so
        // they come no more often than the requests themselves.
        my_zlog_info("验证回复重复，已计入过，忽略, onlyid=%s status=%s", only_id, status);
        return 0;
    case reply_outcome_t::wrong_id:
        my_zlog_warn("获得验证错误，禁止使用, onlyid=%s status=%s", only_id, status);
        return 2;
    case reply_outcome_t::confirmed:
        my_zlog_info("获得验证正确, onlyid=%s", only_id);
        return 0;
    case reply_outcome_t::rejected_retry:
        my_zlog_notice("验证不通过，第%d次，将在下次收到消息且距本次超过%ds后重试, token=%s", count,
                       static_cast<int>(kVerifyRetryAfterUs / 1'000'000), verify_token_mask(pending).c_str());
        return 0;
    case reply_outcome_t::refused:
        my_zlog_warn("topic验证超过%d次不通过，禁止使用, token=%s", kVerifyRejectionsBeforeRefusal,
                     verify_token_mask(pending).c_str());
        return 2;
    }
    return 2;
}

void mqtt_verify_data_clear(const cJSON* body) {
    const char* item = json_get_string(body, "verify_clear_item");
    if (item == nullptr) {
        my_zlog_warn("verify_clear_item 字段不存在或不是字符串类型");
        mqtt_verify_clear_send("2");
        return;
    }
    if (std::strcmp(item, "clear") != 0) {
        mqtt_verify_clear_send("0");
        return;
    }
    // Just past the re-verification threshold: the next gated command asks again.
    time_base_verify_set(kVerifyRecheckTicks + 1);
    mqtt_verify_clear_send("1");
}

void mqtt_verify_clear_send(const char* status) {
    if (status == nullptr) return;
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "verify_clear_item", "clear");
    cJSON_AddStringToObject(body, "verify_clear_status", status);
    verify_send_report(kMsgClearReply, body);
}
