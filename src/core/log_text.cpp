// Escaping of outside text for the log.
#include "core/log_text.h"

std::string log_printable(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The input size is only a floor, since escaping lengthens the output: a tab becomes two
    // bytes, and byte 0x01 becomes the four bytes \x01.
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // High nibble, then low nibble: 0x07 gives "07".
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}
