// Decryption of the verification switch body (message 2013): Base64 text of
// AES-ECB cipher text with PKCS#7 padding, under the body key of the settings.
// The C entry point mqtt_aes_decrypt_body (messaging/authorization.h) wraps
// this one, which also gives the plain text's exact length.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

// Owner of an EVP cipher context, freed on every path out.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Decodes and decrypts `body` with `key` into `plain`. A key of 16, 24 or 32
// bytes is used as it stands (AES-128/192/256); any other key is hashed with
// SHA-256 (AES-256). False when the body is not strict Base64, decodes to
// nothing, or does not decrypt with valid padding under this key.
bool verify_decrypt_text(std::string_view body, std::string_view key, std::string& plain);
