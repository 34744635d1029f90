/*
 * Percent-escapes the TURN user and password and splices them in as user:password@ right after the
 * URL's first colon, the one that ends the scheme.
 */
#include "streaming/push/turn_url.h"

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string uri_escape_userinfo_part(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
            continue;
        }
        // Example: '@' (0x40) becomes %40 from its high and low nibbles; each byte above 0x7F is
        // escaped on its own.
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
    return out;
}

std::string turn_url_with_credentials(const std::string& server, const std::string& user,
                                      const std::string& password) {
    const size_t colon = server.find(':');
    // Without a colon there is nothing to split, so the URL goes back as it is, with no
    // credentials.
    if (colon == std::string::npos) return server;
    return server.substr(0, colon + 1) + uri_escape_userinfo_part(user) + ":" + uri_escape_userinfo_part(password) +
           "@" + server.substr(colon + 1);
}
