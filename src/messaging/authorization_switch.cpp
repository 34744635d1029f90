// The verification switch: the cloud turns the token requirement on or off
// with an encrypted message (2013), which the device asks for at start with
// a query (3013) repeated a few times until an answer comes.
#include <string>

#include "core/json.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "messaging/authorization.h"
#include "messaging/authorization_state.h"
#include "messaging/verify_crypto.h"

namespace {

constexpr int kSwitchQueryAttempts = 3;
constexpr int64_t kSwitchQueryGapUs = 3'000'000;

// The switch body as a usable string, or nullptr after its warning.
const char* switch_body_text(const cJSON* body) {
    if (body == nullptr || cJSON_IsNull(body)) {
        my_zlog_warn("2013 body为空");
        return nullptr;
    }
    // Anyone who can publish to our topic could send plain text; only the
    // holder of the key may flip the switch.
    if (cJSON_IsObject(body)) {
        my_zlog_warn("2013 必须加密下发，明文拒绝");
        return nullptr;
    }
    if (!cJSON_IsString(body) || body->valuestring[0] == '\0') {
        my_zlog_warn("2013 body类型无效");
        return nullptr;
    }
    return body->valuestring;
}

// The decrypted document, or nothing after its warning.
JsonPtr switch_document(const char* text) {
    std::string plain;
    if (!verify_decrypt_text(text, settings().verify_body_key, plain)) {
        my_zlog_warn("2013 body解密失败");
        return nullptr;
    }
    JsonPtr doc(cJSON_ParseWithLength(plain.data(), plain.size()));
    if (!doc) my_zlog_warn("2013 解密后JSON解析失败");
    return doc;
}

void mark_query_answered() {
    VerifyStateLock lock;
    lock->query_got_reply = true;
    lock->query_gave_up = false;
}

}  // namespace

int message2013_recverigy_open(const cJSON* body) {
    const char* text = switch_body_text(body);
    if (text == nullptr) return -1;
    JsonPtr doc = switch_document(text);
    if (!doc) return -1;
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc.get(), "verify_status");
    if (!cJSON_IsNumber(status)) {
        my_zlog_warn("2013 解密后缺少verify_status");
        return -1;
    }
    // Whatever the value, the cloud has answered the query.
    mark_query_answered();
    // Compared as the number it is, so that 1.5 is no "1".
    if (status->valuedouble == 1.0) {
        verify_mode_set(true);
        my_zlog_info("开启验证成功(加密校验通过), verify_status=1");
        return 0;
    }
    if (status->valuedouble == 0.0) {
        verify_mode_set(false);
        my_zlog_info("关闭验证成功(加密校验通过), verify_status=0");
        return 0;
    }
    my_zlog_warn("2013 verify_status无效: %d", status->valueint);
    return -1;
}

int message_sendopen_verify() {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddNumberToObject(body, "verify_status", 0);
    // No topic (-1) or no broker took it (0): not sent.
    return verify_send_report(kMsgSwitchQuery, body) > 0 ? 0 : -1;
}

int verify_open_index_init() {
    {
        VerifyStateLock lock;
        lock->query_got_reply = false;
        lock->query_gave_up = false;
        lock->query_sent = 0;
        lock->query_last_sent_us = 0;
    }
    if (message_sendopen_verify() != 0) return -1;
    {
        VerifyStateLock lock;
        lock->query_sent = 1;
        lock->query_last_sent_us = verify_now_us();
    }
    my_zlog_info("发送验证开关查询(3013), 第%d/%d次", 1, kSwitchQueryAttempts);
    return 0;
}

namespace {

enum class query_step_t { wait, give_up, send };

// What this poll should do, with the attempt reserved under the lock when it
// sends, so that two pollers never send the same attempt.
query_step_t query_step(int& attempt) {
    VerifyStateLock lock;
    verify_state_t& s = lock.state();
    if (s.query_got_reply || s.query_gave_up || s.query_sent == 0) return query_step_t::wait;
    const int64_t now_us = verify_now_us();
    if (now_us - s.query_last_sent_us < kSwitchQueryGapUs) return query_step_t::wait;
    if (s.query_sent >= kSwitchQueryAttempts) {
        s.query_gave_up = true;
        return query_step_t::give_up;
    }
    attempt = ++s.query_sent;
    s.query_last_sent_us = now_us;
    return query_step_t::send;
}

}  // namespace

void verify_open_query_poll() {
    int attempt = 0;
    switch (query_step(attempt)) {
    case query_step_t::wait:
        return;
    case query_step_t::give_up:
        my_zlog_warn("验证开关查询(3013)已发送%d次仍未收到后端2013回复，停止重试", kSwitchQueryAttempts);
        return;
    case query_step_t::send:
        // An attempt that reached no broker still counts: the query is not
        // repeated more often when the link is down.
        if (message_sendopen_verify() == 0)
            my_zlog_info("发送验证开关查询(3013), 第%d/%d次", attempt, kSwitchQueryAttempts);
        else
            my_zlog_warn("发送验证开关查询(3013)失败, 第%d/%d次", attempt, kSwitchQueryAttempts);
        return;
    }
}
