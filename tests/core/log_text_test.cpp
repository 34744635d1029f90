// The log form of outside text: control bytes escaped, UTF-8 kept.
#include "core/log_text.h"

#include <gtest/gtest.h>

namespace {

TEST(LogPrintable, EscapesControlBytesAndKeepsUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"home", "home"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"x\r\n2026-12-16 [ERROR] forged", "x\\r\\n2026-12-16 [ERROR] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0z", 5), "nul\\x00z"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\nslash", "back\\\\nslash"},  // a literal backslash-n is not read back as a newline
        {"咖啡店 WiFi", "咖啡店 WiFi"},
        {"\xe4\xb8\xad\x01", "\xe4\xb8\xad\\x01"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_printable(c.in), c.out) << c.out;
}

}  // namespace
