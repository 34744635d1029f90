// Encrypts a verification switch body (message 2013) the way the cloud does:
// AES-ECB with PKCS#7 padding, Base64 without line breaks. Keys of 16, 24 or
// 32 characters are used as they stand, any other is hashed with SHA-256.
#pragma once

#include <string>

namespace testsupport {

// With pad false the plain text (a whole number of 16-byte blocks) is
// encrypted as it stands, which makes bodies with bad padding.
std::string encrypt_switch_body(const std::string& plain, const std::string& key, bool pad = true);

// {"verify_status":<status>} encrypted with the built-in key.
std::string switch_body(int status);

}  // namespace testsupport
