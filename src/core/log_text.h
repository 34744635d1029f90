// Text from outside (SSIDs, URLs, names sent by the App or the cloud) made
// safe for one log line.
#pragma once

#include <string>
#include <string_view>

// `text` with every control byte (below 0x20, and 0x7f) written as \n, \r,
// \t or \xNN, and a backslash doubled, so a CR/LF inside a name can never
// start a forged log line and an escape reads back unambiguously. Bytes from
// 0x80 up pass unchanged: UTF-8 names (Chinese SSIDs) stay readable.
std::string log_printable(std::string_view text);
