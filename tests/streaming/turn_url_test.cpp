// The TURN URL the peer connection gets: credentials with URL delimiters in
// them are percent-escaped, and GStreamer's URI parser (as webrtcbin uses it
// for add-turn-server) finds the relay's host, port and transport and gives
// back the original user and password.
#if VA_NATIVE_PUSH
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "streaming/push/turn_url.h"

namespace {

struct GstUriUnref {
    void operator()(GstUri* uri) const { gst_uri_unref(uri); }
};
using GstUriPtr = std::unique_ptr<GstUri, GstUriUnref>;

std::string unescape(const std::string& text) {
    gchar* raw = g_uri_unescape_string(text.c_str(), nullptr);
    std::string out = raw != nullptr ? raw : "<invalid escape>";
    g_free(raw);
    return out;
}

TEST(TurnUrl, CredentialsAreEscapedAndSurviveGStreamersParser) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    struct Case {
        const char* user;
        const char* password;
        const char* url;  // "" when only the round trip is checked
    } cases[] = {
        {"vehicle", "vemrik", "turn:vehicle:vemrik@relay.example:3478?transport=udp"},
        {"vehicle", "p@ss/w?rd#1%", "turn:vehicle:p%40ss%2Fw%3Frd%231%25@relay.example:3478?transport=udp"},
        {"car:7", "a:b", "turn:car%3A7:a%3Ab@relay.example:3478?transport=udp"},
        {"unreserved-._~", "AZaz09-._~", "turn:unreserved-._~:AZaz09-._~@relay.example:3478?transport=udp"},
        {"user@fleet", "%41 +&=;!$'()*,[]", ""},
        {"\xe8\xbd\xa6", "\xe5\xaf\x86\xe7\xa0\x81%2F", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        const std::string url =
            turn_url_with_credentials("turn:relay.example:3478?transport=udp", c.user, c.password);
        if (*c.url != '\0') {
            EXPECT_EQ(url, c.url);
        }
        // webrtcbin takes "turn://..." and keeps the escapes of the userinfo
        // until it has split user from password at the first ':'.
        const std::string gst_form = "turn://" + url.substr(url.find(':') + 1);
        GstUriPtr uri(gst_uri_from_string_escaped(gst_form.c_str()));
        ASSERT_NE(uri, nullptr) << gst_form;
        EXPECT_STREQ(gst_uri_get_host(uri.get()), "relay.example");
        EXPECT_EQ(gst_uri_get_port(uri.get()), 3478u);
        const gchar* transport = gst_uri_get_query_value(uri.get(), "transport");
        EXPECT_STREQ(transport != nullptr ? transport : "(none)", "udp");
        const gchar* userinfo = gst_uri_get_userinfo(uri.get());
        ASSERT_NE(userinfo, nullptr);
        const std::string info = userinfo;
        const size_t colon = info.find(':');
        ASSERT_NE(colon, std::string::npos) << info;
        EXPECT_EQ(unescape(info.substr(0, colon)), c.user);
        EXPECT_EQ(unescape(info.substr(colon + 1)), c.password);
    }
}

}  // namespace
#endif
