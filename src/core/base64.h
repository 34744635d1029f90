// Strict standard Base64 decoding, shared by the verification switch and the
// speech service's audio.
#pragma once

#include <string_view>
#include <vector>

// Decodes a whole number of 4-character groups of the 64 symbols, with one or
// two '=' only at the very end (no line breaks). False when the text is not
// of that form or decodes to nothing.
bool base64_decode(std::string_view text, std::vector<unsigned char>& out);
