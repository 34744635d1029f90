// The verification switch: only an encrypted 2013 under the body key turns
// token checking on or off, and the 3013 query is repeated at most three
// times, three seconds or more apart, until the cloud answers.
#include <gmock/gmock.h>

#include <functional>

#include "authorization_fixture.h"
#include "support/verify_cipher.h"

namespace {

using testing::HasSubstr;
using testsupport::encrypt_switch_body;
using testsupport::switch_body;

constexpr const char* kKey = "Hy3cT8bWq5Zn1fGj";
constexpr const char* kQuery = R"({"body":{"verify_status":0},"head":{"message_type":3013}})";

class VerifySwitch : public AuthorizationTest {
protected:
    static JsonPtr string_body(const std::string& text) { return JsonPtr(cJSON_CreateString(text.c_str())); }
    static int deliver_switch(int status) { return message2013_recverigy_open(string_body(switch_body(status)).get()); }
    size_t queries() const { return published_.payloads_of_type(3013).size(); }
};

}  // namespace

// Every switch body, from either position of the switch: only 1 and 0 under
// the right key change it; everything else leaves it as it was.
TEST_F(VerifySwitch, SwitchBodiesTable) {
    struct Case {
        std::function<JsonPtr()> body;
        int result;
        int turns;  // -1 unchanged, else the position after
        const char* line;
    };
    const std::string bad_padding = encrypt_switch_body(std::string(15, 'p') + '\x11', kKey, false);
    const Case cases[] = {
        {[] { return JsonPtr(); }, -1, -1, "2013 body为空"},
        {[] { return JsonPtr(cJSON_CreateNull()); }, -1, -1, "2013 body为空"},
        {[] { return json_parse(R"({"verify_status":1})"); }, -1, -1, "2013 必须加密下发，明文拒绝"},
        {[] { return json_parse("1"); }, -1, -1, "2013 body类型无效"},
        {[] { return json_parse("[]"); }, -1, -1, "2013 body类型无效"},
        {[] { return string_body(""); }, -1, -1, "2013 body类型无效"},
        {[] { return string_body(encrypt_switch_body(R"({"verify_status":1})", "not the key 16ch")); }, -1, -1,
         "2013 body解密失败"},
        {[&] { return string_body(bad_padding); }, -1, -1, "2013 body解密失败"},
        {[] { return string_body("eyJ2ZXJpZnlfc3RhdHVzIjoxfQ"); }, -1, -1, "2013 body解密失败"},
        {[] { return string_body("not base64!"); }, -1, -1, "2013 body解密失败"},
        {[] { return string_body(encrypt_switch_body("not json", kKey)); }, -1, -1, "2013 解密后JSON解析失败"},
        {[] { return string_body(encrypt_switch_body(R"({"other":1})", kKey)); }, -1, -1, "2013 解密后缺少verify_status"},
        {[] { return string_body(encrypt_switch_body(R"({"verify_status":"1"})", kKey)); }, -1, -1,
         "2013 解密后缺少verify_status"},
        {[] { return string_body(switch_body(2)); }, -1, -1, "2013 verify_status无效: 2"},
        {[] { return string_body(encrypt_switch_body(R"({"verify_status":1.5})", kKey)); }, -1, -1,
         "2013 verify_status无效: 1"},
        {[] { return string_body(switch_body(1)); }, 0, 1, "开启验证成功(加密校验通过), verify_status=1"},
        {[] { return string_body(switch_body(0)); }, 0, 0, "关闭验证成功(加密校验通过), verify_status=0"},
    };
    for (const bool start_on : {false, true}) {
        for (const Case& c : cases) {
            ASSERT_EQ(deliver_switch(start_on ? 1 : 0), 0);
            const size_t log_before = log_text().size();
            JsonPtr body = c.body();
            EXPECT_EQ(message2013_recverigy_open(body.get()), c.result) << c.line;
            EXPECT_EQ(verify_mode_on(), c.turns == -1 ? start_on : c.turns == 1) << c.line << " from " << start_on;
            EXPECT_THAT(log_text().substr(log_before), HasSubstr(c.line));
        }
    }
}

// The first query goes at once; the poll repeats it only once three seconds
// have passed, twice at most, then gives up with one warning.
TEST_F(VerifySwitch, QueryIsRepeatedThreeSecondsApartThenAbandoned) {
    verify_open_query_poll();
    EXPECT_EQ(queries(), 0u) << "nothing before the first query";
    ASSERT_EQ(verify_open_index_init(), 0);
    ASSERT_EQ(published_.messages().size(), 1u);
    EXPECT_EQ(published_.messages()[0].payload, kQuery);
    EXPECT_EQ(published_.messages()[0].topic, kTopic);
    EXPECT_EQ(published_.messages()[0].qos, 0);
    EXPECT_THAT(log_text(), HasSubstr("发送验证开关查询(3013), 第1/3次"));
    for (size_t attempt = 2; attempt <= 3; ++attempt) {
        advance_ms(2999);
        verify_open_query_poll();
        EXPECT_EQ(queries(), attempt - 1);
        advance_ms(1);
        verify_open_query_poll();
        EXPECT_EQ(queries(), attempt);
        EXPECT_THAT(log_text(), HasSubstr("发送验证开关查询(3013), 第" + std::to_string(attempt) + "/3次"));
    }
    const char* gave_up = "验证开关查询(3013)已发送3次仍未收到后端2013回复，停止重试";
    for (int poll = 0; poll < 5; ++poll) {
        advance_ms(3000);
        verify_open_query_poll();
    }
    EXPECT_EQ(queries(), 3u);
    EXPECT_EQ(testsupport::count_of(log_text(), gave_up), 1);
}

// Any decrypted 2013 with a number answers the query, even one that leaves
// the switch unchanged; a new init asks afresh.
TEST_F(VerifySwitch, AnswerStopsTheQuery) {
    ASSERT_EQ(verify_open_index_init(), 0);
    EXPECT_EQ(deliver_switch(2), -1);
    advance_ms(10'000);
    verify_open_query_poll();
    EXPECT_EQ(queries(), 1u);

    ASSERT_EQ(verify_open_index_init(), 0);
    advance_ms(3000);
    verify_open_query_poll();
    EXPECT_EQ(queries(), 3u);
}

// A query that cannot go (no topic yet, or no broker took it) is -1, and the
// poll then has nothing to repeat.
TEST_F(VerifySwitch, QueryThatCannotBeSent) {
    published_.set_reached(0);
    EXPECT_EQ(message_sendopen_verify(), -1);
    EXPECT_EQ(verify_open_index_init(), -1);
    published_.set_reached(1);
    advance_ms(3000);
    verify_open_query_poll();
    EXPECT_EQ(queries(), 2u) << "two attempts reached the seam, none was repeated by the poll";

    verify_reset();
    published_.clear();
    EXPECT_EQ(message_sendopen_verify(), -1);
    EXPECT_EQ(verify_open_index_init(), -1);
    EXPECT_TRUE(published_.messages().empty()) << "no topic: nothing published";
}
