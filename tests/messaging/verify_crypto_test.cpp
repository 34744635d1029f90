// Decryption of the verification switch body: the key lengths and their
// ciphers, strict Base64, and every way a body can fail.
#include "messaging/verify_crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "messaging/authorization.h"
#include "support/verify_cipher.h"

namespace {

using testsupport::encrypt_switch_body;

constexpr const char* kDefaultKey = "Hy3cT8bWq5Zn1fGj";

// The C interface: 0 and the text, or -1 and *out untouched.
int decrypt_c(const std::string& body, const std::string& key, std::string& plain) {
    char* out = nullptr;
    const int rc = mqtt_aes_decrypt_body(body.c_str(), key.c_str(), &out);
    if (rc == 0) {
        EXPECT_NE(out, nullptr);
        plain = out;
        std::free(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return rc;
}

}  // namespace

// Every key length round-trips, including plain texts of one whole block
// (decoded from "==" Base64) and of exactly 16 bytes (a whole padding block).
TEST(VerifyCrypto, KeysOfEveryLengthRoundTrip) {
    const std::string keys[] = {kDefaultKey, "0123456789abcdef01234567", "0123456789abcdef0123456789abcdef",
                                "odd-length key!", ""};
    const std::string plains[] = {"{\"verify_status\":1}", "0123456789abcde", "0123456789abcdef", "x"};
    for (const std::string& key : keys) {
        for (const std::string& plain : plains) {
            std::string out;
            EXPECT_EQ(decrypt_c(encrypt_switch_body(plain, key), key, out), 0) << key.size() << " " << plain;
            EXPECT_EQ(out, plain) << key.size();
        }
    }
}

// Bodies made by `openssl enc -nosalt -base64 -A`, so the cipher choice is
// checked against another implementation, not only against our own helper.
TEST(VerifyCrypto, OpensslMadeBodiesDecrypt) {
    struct Case {
        const char* body;
        const char* key;
        const char* plain;
    };
    const Case cases[] = {
        {"PQUGcjUYmQkNv6paEMrbhiylFd6ofBWz2GqqhLAGWug=", kDefaultKey, "{\"verify_status\":1}"},
        // One 16-byte block: Base64 with "==", which OpenSSL's block decoder counts as 18 bytes.
        {"/SICjypbyfLHR7N1LSS/vQ==", kDefaultKey, "0123456789abcde"},
        {"S3HwRVIHASUfFtSfwB6fgcVVmt1Sm2r8Ogvd8MaFXQg=", kDefaultKey, "0123456789abcdef"},
        // -aes-256-ecb with -K the SHA-256 of the 15-character key.
        {"2zXVAzZ5+oVPqCNxM5hgJml5numt7mYINzID5XOD1D0=", "odd-length key!", "{\"verify_status\":1}"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(decrypt_c(c.body, c.key, out), 0) << c.body;
        EXPECT_EQ(out, c.plain) << c.body;
    }
}

// Anything but a well-formed body under the right key fails, with nothing returned.
TEST(VerifyCrypto, BadBodiesFail) {
    const std::string good = "PQUGcjUYmQkNv6paEMrbhiylFd6ofBWz2GqqhLAGWug=";
    // Decrypts to a last byte of 0x00, which is no PKCS#7 padding.
    const std::string bad_padding = encrypt_switch_body(std::string(15, 'a') + '\0', kDefaultKey, false);
    struct Case {
        std::string body;
        const char* why;
    };
    const Case cases[] = {
        {encrypt_switch_body("{\"verify_status\":1}", "another key 16ch"), "wrong key"},
        {bad_padding, "bad padding"},
        {"", "empty"},
        {good.substr(0, good.size() - 1), "length not a multiple of 4"},
        {"PQUGcjUYmQkNv6pa!MrbhiylFd6ofBWz2GqqhLAGWug=", "character outside Base64"},
        {good.substr(0, 20) + "\n" + good.substr(20, 23), "line break"},
        {"PQUG=jUYmQkNv6paEMrbhiylFd6ofBWz2GqqhLAGWug=", "'=' inside"},
        {"/SICjypbyfLHR7N1LSS/v=Q=", "'=' before the last symbol"},
        {"/SICjypbyfLHR7N1LSS/====", "more than two '='"},
        {"QUJD", "cipher text not a whole block"},
        {"-_-_", "URL-safe alphabet"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(decrypt_c(c.body, kDefaultKey, out), -1) << c.why;
    }
}

TEST(VerifyCrypto, NullArgumentsFail) {
    char* out = nullptr;
    EXPECT_EQ(mqtt_aes_decrypt_body(nullptr, kDefaultKey, &out), -1);
    EXPECT_EQ(mqtt_aes_decrypt_body("QUJD", nullptr, &out), -1);
    EXPECT_EQ(mqtt_aes_decrypt_body("QUJD", kDefaultKey, nullptr), -1);
    EXPECT_EQ(out, nullptr);
}

// The plain text keeps its exact length, a NUL inside it included.
TEST(VerifyCrypto, PlainTextKeepsItsLength) {
    const std::string plain("a\0b", 3);
    std::string out;
    ASSERT_TRUE(verify_decrypt_text(encrypt_switch_body(plain, kDefaultKey), kDefaultKey, out));
    EXPECT_EQ(out, plain);
}
