// A fresh verification state on a manual clock, with the logger open in a
// temporary board root and every report captured instead of published.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/mylog.h"
#include "messaging/authorization.h"
#include "support/publish_capture.h"
#include "support/test_support.h"

// The manual clock's wall time is 1700000000 s.
constexpr const char* kTopic = "01010000000001";
constexpr const char* kFresh = "1700003600";
constexpr const char* kExpired = "1699999999";

class AuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(board_root_.open(), 0);
        verify_reset();
        verify_set_topic(kTopic);
    }
    void TearDown() override { verify_reset(); }

    void advance_ms(int64_t ms) { clock_.advance_us(ms * 1000); }
    std::string log_text() const { return testsupport::read_file(mylog_file_path()); }

    // A gated command's body carrying the token members.
    static JsonPtr command(const std::string& token, const std::string& expiry) {
        JsonPtr body(cJSON_CreateObject());
        cJSON_AddStringToObject(body.get(), "token", token.c_str());
        cJSON_AddStringToObject(body.get(), "token_time", expiry.c_str());
        return body;
    }
    // Runs the token check; true when the command may run.
    static bool allowed(const std::string& token, const std::string& expiry = kFresh) {
        bool allow = false;
        receive_jwt(command(token, expiry).get(), &allow);
        return allow;
    }
    // The 3006 requests published so far, as parsed bodies.
    std::vector<JsonPtr> requests() const {
        std::vector<JsonPtr> out;
        for (const std::string& payload : published_.payloads_of_type(3006)) {
            JsonPtr doc = json_parse(payload);
            out.emplace_back(cJSON_DetachItemFromObjectCaseSensitive(doc.get(), "body"));
        }
        return out;
    }
    std::string last_request_id() const {
        const std::vector<JsonPtr> sent = requests();
        const char* id = sent.empty() ? nullptr : json_get_string(sent.back().get(), "only_id");
        return id != nullptr ? id : "";
    }
    // Delivers a 2006 reply; its result.
    static int reply(const std::string& status, const std::string& only_id) {
        JsonPtr body = json_parse(R"({"status":")" + status + R"(","only_id":")" + only_id + R"("})");
        return message2006_verify(body.get());
    }

    ManualClock clock_;
    ScopedClock scoped_clock_{clock_};
    testsupport::LoggedBoardRoot board_root_;
    testsupport::PublishCapture published_;
};
