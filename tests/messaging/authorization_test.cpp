// The token check of gated commands and the cloud's replies: what runs at
// once, what is refused, when the cloud is asked (3006), how rejections lead
// to refusal, the forced re-verification (2016), and what reaches the log.
#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "authorization_fixture.h"
#include "core/log_limit.h"
#include "core/settings.h"
#include "core/time_base.h"
#include "messaging/authorization_state.h"
#include "support/verify_cipher.h"

namespace {

using testing::HasSubstr;
using testing::Not;

class TokenCheck : public AuthorizationTest {};

}  // namespace

// A new unexpired token runs at once and goes to the cloud in exactly this
// document; the same token again asks nothing, a changed one asks again.
TEST_F(TokenCheck, NewTokenRunsAtOnceAndIsSentForVerification) {
    const std::string token = "abcdefghijkl";
    EXPECT_TRUE(allowed(token));
    EXPECT_EQ(verify_last_result(), 0);
    const std::vector<testsupport::PublishedMessage> sent = published_.messages();
    ASSERT_EQ(sent.size(), 1u);
    const std::string id = last_request_id();
    EXPECT_EQ(sent[0].topic, kTopic);
    EXPECT_EQ(sent[0].qos, 0);
    EXPECT_EQ(sent[0].payload,
              R"({"body":{"data":"abcdefghijkl","only_id":")" + id + R"("},"head":{"message_type":3006}})");
    EXPECT_THAT(log_text(), HasSubstr("首次token，发起验证, token=abc...\n"));

    EXPECT_TRUE(allowed(token));
    EXPECT_EQ(requests().size(), 1u);

    EXPECT_TRUE(allowed("another-token"));
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_STREQ(json_get_string(requests()[1].get(), "data"), "another-token");
    EXPECT_NE(last_request_id(), id);
    EXPECT_THAT(log_text(), HasSubstr("token变化，发起验证, token=ano...\n"));
}

namespace {
std::atomic<int> s_driver_switches{0};
void count_driver_switch() { ++s_driver_switches; }
}  // namespace

// A new driver shows as a changed token: the app is told once per change,
// not for the run's first token, a repeat, an expired or unusable token's
// second look, or a token coming back after another (that is a change too).
TEST_F(TokenCheck, AChangedTokenTellsOfADriverSwitch) {
    s_driver_switches = 0;
    verify_set_driver_switch_hook(count_driver_switch);
    const struct {
        const char* token;
        const char* expiry;
        int switches;  // told so far
    } steps[] = {
        {"driver-one-token", kFresh, 0},    // the first driver of the run
        {"driver-one-token", kFresh, 0},
        {"driver-one-token", kExpired, 0},
        {"driver-two-token", kFresh, 1},
        {"driver-two-token", kFresh, 1},
        {"driver-one-token", kExpired, 2},  // back to the first one: a switch even though refused
        {"", kFresh, 2},                    // unusable: no driver at all
    };
    for (const auto& step : steps) {
        allowed(step.token, step.expiry);
        EXPECT_EQ(s_driver_switches.load(), step.switches) << step.token << " " << step.expiry;
    }
    verify_set_driver_switch_hook(nullptr);
    allowed("driver-three-token");
    EXPECT_EQ(s_driver_switches.load(), 2) << "no hook, nobody told";
}

// Token members as commands carry them: what is refused, with which line,
// and whether the cloud is asked. Expiry is decimal Unix seconds that fit in
// 64 bits and lie after now (1700000000); anything else counts as expired.
TEST_F(TokenCheck, TokenMembersTable) {
    const std::string long_token(1024, 'L');
    const std::string longest_token(1023, 'M');
    struct Case {
        std::string body;
        int result;
        bool allow;
        int requests;
        const char* line;
    };
    const auto body = [](const std::string& token, const std::string& expiry) {
        return R"({"token":")" + token + R"(","token_time":")" + expiry + R"("})";
    };
    const char* missing = "JWT验证失败: token或token_time字段缺失";
    const char* empty = "JWT验证失败: token或token_time为空";
    const char* expired = "JWT验证失败: token已过期, token=";
    const Case cases[] = {
        {"{}", 1, false, 0, missing},
        {R"({"token":"t0123456"})", 1, false, 0, missing},
        {R"({"token_time":"1700003600"})", 1, false, 0, missing},
        {body("", kFresh), 1, false, 0, empty},
        {body("t0123456", ""), 1, false, 0, empty},
        {R"({"token":5,"token_time":"1700003600"})", 1, false, 0, empty},
        {R"({"token":"t0123456","token_time":1700003600})", 1, false, 0, empty},
        {R"({"token":null,"token_time":"1700003600"})", 1, false, 0, empty},
        {body(long_token, kFresh), 1, false, 0, "JWT验证失败: token过长(1024字符)，拒绝"},
        {body(longest_token, kFresh), 0, true, 1, "首次token"},
        {body("t0123456", kFresh), 0, true, 1, "首次token"},
        {body("t0123456", "18446744073709551615"), 0, true, 1, "首次token"},
        {body("t0123456", "18446744073709551616"), 0, false, 1, expired},
        {body("t0123456", "99999999999999999999"), 0, false, 1, expired},
        {body("t0123456", "-5"), 0, false, 1, expired},
        {body("t0123456", "+1700003600"), 0, false, 1, expired},
        {body("t0123456", " 1700003600"), 0, false, 1, expired},
        {body("t0123456", "1700003600 "), 0, false, 1, expired},
        {body("t0123456", "12a"), 0, false, 1, expired},
        {body("t0123456", "0x7fffffff"), 0, false, 1, expired},
        {body("t0123456", "1700000000"), 0, false, 1, expired},
        {body("t0123456", kExpired), 0, false, 1, expired},
    };
    for (const Case& c : cases) {
        log_limit_flush_all();  // each case its own window: its line is written, not counted
        verify_reset();
        verify_set_topic(kTopic);
        published_.clear();
        const size_t log_before = log_text().size();
        JsonPtr doc = json_parse(c.body);
        ASSERT_TRUE(doc) << c.body;
        bool allow = !c.allow;
        EXPECT_EQ(receive_jwt(doc.get(), &allow), c.result) << c.body;
        EXPECT_EQ(allow, c.allow) << c.body;
        EXPECT_EQ(verify_last_result(), c.allow ? 0 : 1) << c.body;
        EXPECT_EQ(requests().size(), static_cast<size_t>(c.requests)) << c.body;
        EXPECT_THAT(log_text().substr(log_before), HasSubstr(c.line)) << c.body;
    }
}

// Two rejections each allow one re-request at the first command a second or
// more later, and commands keep running meanwhile; the third refuses them
// until the cloud confirms a later request (here the one-minute re-check).
TEST_F(TokenCheck, ThirdRejectionRefusesUntilConfirmed) {
    const std::string token = "rejected-token-0001";
    ASSERT_TRUE(allowed(token));
    for (int rejection = 1; rejection <= 2; ++rejection) {
        EXPECT_EQ(reply("0", last_request_id()), 0);
        EXPECT_THAT(log_text(), HasSubstr("验证不通过，第" + std::to_string(rejection) +
                                          "次，将在下次收到消息且距本次超过1s后重试, token=reje..."));
        advance_ms(999);
        EXPECT_TRUE(allowed(token)) << "too early to retry, the result stands";
        EXPECT_EQ(requests().size(), static_cast<size_t>(rejection));
        advance_ms(1);
        EXPECT_TRUE(allowed(token));
        ASSERT_EQ(requests().size(), static_cast<size_t>(rejection + 1));
        EXPECT_STREQ(json_get_string(requests().back().get(), "data"), token.c_str());
        EXPECT_THAT(log_text(), HasSubstr("距上次失败已过1秒，发起第" + std::to_string(rejection + 1) +
                                          "次重试验证, token=reje..."));
    }
    EXPECT_EQ(reply("0", last_request_id()), 2);
    EXPECT_THAT(log_text(), HasSubstr("topic验证超过3次不通过，禁止使用, token=reje..."));
    EXPECT_FALSE(allowed(token));
    advance_ms(5000);
    EXPECT_FALSE(allowed(token));
    EXPECT_EQ(requests().size(), 3u) << "no retry after the third rejection";

    advance_ms(60'000);
    EXPECT_FALSE(allowed(token));
    ASSERT_EQ(requests().size(), 4u) << "the periodic re-check asks again";
    EXPECT_EQ(reply("1", last_request_id()), 0);
    EXPECT_THAT(log_text(), HasSubstr("获得验证正确, onlyid=" + last_request_id()));
    EXPECT_TRUE(allowed(token));
}

// Every broker delivers its own copy of the cloud's answer to a request: a
// rejection counts once however many copies arrive, so refusal still takes
// three rejected requests. A late copy of an earlier answer, arriving after
// the retry went out, is neither counted nor taken for a foreign reply.
TEST_F(TokenCheck, RejectionDeliveredByEveryBrokerCountsOnce) {
    const std::string token = "duplicated-reply-token";
    for (int copies = 1; copies <= 3; ++copies) {
        verify_reset();
        verify_set_topic(kTopic);
        published_.clear();
        const size_t log_before = log_text().size();
        const auto lines = [&](const std::string& text) {
            const std::string log = log_text().substr(log_before);
            int n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n;
        };
        ASSERT_TRUE(allowed(token));
        std::string previous_id;
        for (int rejection = 1; rejection <= 2; ++rejection) {
            const std::string id = last_request_id();
            for (int copy = 0; copy < copies; ++copy) EXPECT_EQ(reply("0", id), 0) << copies << " copies";
            if (!previous_id.empty()) {
                EXPECT_EQ(reply("0", previous_id), 0) << "late copy of the first answer";
            }
            EXPECT_EQ(lines("验证不通过，第" + std::to_string(rejection) + "次"), 1) << copies << " copies";
            EXPECT_EQ(lines("验证不通过，第" + std::to_string(rejection + 1) + "次"), 0) << copies << " copies";
            advance_ms(1000);
            EXPECT_TRUE(allowed(token)) << copies << " copies, rejection " << rejection;
            ASSERT_EQ(requests().size(), static_cast<size_t>(rejection + 1)) << "the retry goes out";
            previous_id = id;
        }
        const int ignored = 2 * (copies - 1) + 1;
        EXPECT_EQ(lines("验证回复重复，已计入过，忽略, onlyid="), ignored) << copies << " copies";
        EXPECT_EQ(lines("获得验证错误"), 0) << copies << " copies";
        EXPECT_EQ(lines("禁止使用"), 0) << copies << " copies";

        const std::string third = last_request_id();
        EXPECT_EQ(reply("0", third), 2);
        for (int copy = 1; copy < copies; ++copy) EXPECT_EQ(reply("0", third), 0);
        EXPECT_EQ(lines("topic验证超过3次不通过，禁止使用"), 1) << copies << " copies";
        EXPECT_FALSE(allowed(token)) << copies << " copies";
    }
}

// The copies of one answer may arrive on two brokers' threads at the same
// moment: still one rejection.
TEST_F(TokenCheck, SameReplyOnTwoThreadsCountsOnce) {
    for (int round = 0; round < 50; ++round) {
        verify_reset();
        verify_set_topic(kTopic);
        published_.clear();
        const std::string token = "concurrent-reply-" + std::to_string(round);
        ASSERT_TRUE(allowed(token));
        const std::string id = last_request_id();
        std::atomic<int> ready{0};
        const auto deliver = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            reply("0", id);
        };
        std::thread first(deliver);
        std::thread second(deliver);
        first.join();
        second.join();
        // Two more distinct rejections are needed before commands are refused.
        for (int rejection = 2; rejection <= 3; ++rejection) {
            EXPECT_TRUE(allowed(token)) << "round " << round << ", before rejection " << rejection;
            advance_ms(1000);
            ASSERT_TRUE(allowed(token)) << "round " << round;
            const std::string retry_id = last_request_id();
            ASSERT_NE(retry_id, id) << "round " << round;
            EXPECT_EQ(reply("0", retry_id), rejection == 3 ? 2 : 0) << "round " << round;
        }
        EXPECT_FALSE(allowed(token)) << "round " << round;
    }
}

// A reply to another request refuses commands until a confirmation.
TEST_F(TokenCheck, ReplyWithAnotherIdRefuses) {
    ASSERT_TRUE(allowed("token-for-wrong-id"));
    const std::string id = last_request_id();
    EXPECT_EQ(reply("1", "xxxxxxxxxx"), 2);
    EXPECT_THAT(log_text(), HasSubstr("获得验证错误，禁止使用, onlyid=xxxxxxxxxx status=1"));
    EXPECT_FALSE(allowed("token-for-wrong-id"));
    EXPECT_EQ(reply("1", id), 0);
    EXPECT_TRUE(allowed("token-for-wrong-id"));
}

// Replies that are missing members, or whose members are not strings, are
// refusals (result 1); a reply before any request matches nothing (2).
TEST_F(TokenCheck, UnusableRepliesRefuse) {
    struct Case {
        const char* body;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"{}", 1, "验证为空"},
        {R"({"status":"1"})", 1, "验证为空"},
        {R"({"only_id":"ID"})", 1, "验证为空"},
        {R"({"status":1,"only_id":"ID"})", 1, "验证为空"},
        {R"({"status":"1","only_id":7})", 1, "验证为空"},
        {R"({"status":null,"only_id":"ID"})", 1, "验证为空"},
        {R"({"status":["1"],"only_id":{"a":"ID"}})", 1, "验证为空"},
        {R"("text")", 1, "验证为空"},
    };
    for (const Case& c : cases) {
        verify_reset();
        verify_set_topic(kTopic);
        ASSERT_TRUE(allowed("token-unusable-reply"));
        const std::string id = last_request_id();
        std::string text = c.body;
        // The random id may itself contain "ID": search on after each insertion.
        for (size_t at = 0; (at = text.find("ID", at)) != std::string::npos; at += id.size())
            text.replace(at, 2, id);
        JsonPtr doc = json_parse(text);
        ASSERT_TRUE(doc) << c.body;
        EXPECT_EQ(message2006_verify(doc.get()), c.result) << c.body;
        EXPECT_FALSE(allowed("token-unusable-reply")) << c.body;
    }
    EXPECT_EQ(message2006_verify(nullptr), 1);

    verify_reset();
    EXPECT_EQ(reply("1", ""), 2) << "no request was sent";
}

// The token is asked for again after 60 s of use (12000 ticks of 5 ms), once.
TEST_F(TokenCheck, TokenIsReverifiedAfterSixtySeconds) {
    ASSERT_TRUE(allowed("periodic-token"));
    advance_ms(60'000);
    EXPECT_TRUE(allowed("periodic-token"));
    EXPECT_EQ(requests().size(), 1u) << "12000 ticks is not above 12000";
    advance_ms(5);
    EXPECT_TRUE(allowed("periodic-token"));
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_STREQ(json_get_string(requests()[1].get(), "data"), "periodic-token");
    EXPECT_TRUE(allowed("periodic-token"));
    EXPECT_EQ(requests().size(), 2u);
}

// 2016 answers 3021 with "1" for "clear" (and the next gated command asks the
// cloud again), "0" for another string, "2" when the member is unusable.
TEST_F(TokenCheck, ForcedReverification) {
    struct Case {
        const char* body;
        const char* status;
        bool rechecks;
    };
    const Case cases[] = {
        {R"({"verify_clear_item":"clear"})", "1", true},
        {R"({"verify_clear_item":"Clear"})", "0", false},
        {R"({"verify_clear_item":""})", "0", false},
        {R"({})", "2", false},
        {R"({"verify_clear_item":1})", "2", false},
    };
    for (const Case& c : cases) {
        verify_reset();
        verify_set_topic(kTopic);
        ASSERT_TRUE(allowed("forced-token"));
        published_.clear();
        JsonPtr doc = json_parse(c.body);
        mqtt_verify_data_clear(doc.get());
        EXPECT_EQ(published_.payloads_of_type(3021),
                  std::vector<std::string>{std::string(R"({"body":{"verify_clear_item":"clear","verify_clear_status":")") +
                                           c.status + R"("},"head":{"message_type":3021}})"})
            << c.body;
        EXPECT_TRUE(allowed("forced-token"));
        EXPECT_EQ(requests().size(), c.rechecks ? 1u : 0u) << c.body;
    }
    EXPECT_THAT(log_text(), HasSubstr("verify_clear_item 字段不存在或不是字符串类型"));
}

// A command delivered by two brokers at once is one request to the cloud,
// also when a re-verification is due as the new token arrives.
TEST_F(TokenCheck, SameTokenOnTwoThreadsAsksOnce) {
    for (int round = 0; round < 200; ++round) {
        verify_reset();
        verify_set_topic(kTopic);
        if (round % 2 == 1) time_base_verify_set(kVerifyCountMax);
        published_.clear();
        const std::string token = "concurrent-token-" + std::to_string(round);
        std::atomic<int> ready{0};
        std::atomic<int> allowed_count{0};
        const auto deliver = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            allowed_count.fetch_add(allowed(token) ? 1 : 0);
        };
        std::thread first(deliver);
        std::thread second(deliver);
        first.join();
        second.join();
        ASSERT_EQ(requests().size(), 1u) << "round " << round;
        EXPECT_EQ(allowed_count.load(), 2) << "round " << round;
    }
}

// The log shows at most six characters of a token and never more than a
// quarter of it; neither a token nor the switch key is ever written in full.
TEST_F(TokenCheck, LogKeepsNoTokenAndNoKey) {
    struct Case {
        std::string token;
        std::string mask;
    };
    const Case masks[] = {
        {"", "..."}, {"abc", "..."}, {"abcd", "a..."}, {"abcdefghijkl", "abc..."}, {std::string(24, 'x'), "xxxxxx..."},
        {std::string(500, 'y'), "yyyyyy..."},
    };
    for (const Case& c : masks) EXPECT_EQ(verify_token_mask(c.token), c.mask) << c.token.size();

    const std::string token = "SECRETTOKEN-" + std::string(200, 'Q') + "-END";
    const std::string other = "OTHERSECRET-" + std::string(200, 'R') + "-END";
    JsonPtr on(cJSON_CreateString(testsupport::switch_body(1).c_str()));
    ASSERT_EQ(message2013_recverigy_open(on.get()), 0);
    for (int i = 0; i < 3; ++i) {
        allowed(token);
        reply("0", last_request_id());
        advance_ms(1000);
    }
    allowed(token, kExpired);
    allowed(other);
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("token=SECRET..."));
    EXPECT_THAT(log, HasSubstr("token=OTHERS..."));
    EXPECT_THAT(log, Not(HasSubstr("SECRETT")));
    EXPECT_THAT(log, Not(HasSubstr("OTHERSE")));
    EXPECT_THAT(log, Not(HasSubstr(Settings{}.verify_body_key)));
}

// Request ids: ten of the 62 letters and digits, each symbol about equally often.
TEST(RequestId, TenSymbolsDrawnUniformly) {
    const std::string symbols = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::map<char, int> counts;
    std::set<std::string> ids;
    constexpr int kIds = 10'000;
    for (int i = 0; i < kIds; ++i) {
        const std::string id = generate_random_id();
        ASSERT_EQ(id.size(), 10u);
        for (char c : id) {
            ASSERT_NE(symbols.find(c), std::string::npos) << id;
            ++counts[c];
        }
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kIds));
    ASSERT_EQ(counts.size(), symbols.size());
    // 100000 draws: about 1613 each, the standard deviation about 40.
    for (const auto& [symbol, count] : counts) {
        EXPECT_GT(count, 1400) << symbol;
        EXPECT_LT(count, 1830) << symbol;
    }
}
