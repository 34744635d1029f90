// Base64 through OpenSSL's EVP_DecodeBlock, which decodes a block at a time
// and counts the padding groups as whole: the length is trimmed here once.
#include "core/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace {

bool is_base64_symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Number of '=' at the end of a standard Base64 text, or -1 when the text is
// not one.
int base64_padding(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return -1;
    int padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < text.size() - static_cast<size_t>(padding); ++i)
        if (!is_base64_symbol(text[i])) return -1;
    return padding;
}

}  // namespace

bool base64_decode(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    // EVP takes int lengths.
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int padding = base64_padding(text);
    if (padding < 0) return false;
    out.resize(text.size() / 4 * 3);
    // EVP_DecodeBlock writes three bytes for every group, the padding included.
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < padding) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n - padding));
    return !out.empty();
}
