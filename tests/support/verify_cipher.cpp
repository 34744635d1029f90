/*
 * Reproduces the cloud's encryption of verification switch bodies with OpenSSL's EVP interface:
 * cipher_and_key picks the AES size and key bytes, encrypt_switch_body runs one ECB encryption and
 * Base64-encodes the result, and switch_body wraps a status in JSON under the default settings'
 * key.
 */
#include "support/verify_cipher.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "core/settings.h"
#include "messaging/verify_crypto.h"

namespace testsupport {

namespace {

const EVP_CIPHER* cipher_and_key(const std::string& key, std::vector<unsigned char>& bytes) {
    if (key.size() == 16 || key.size() == 24 || key.size() == 32) {
        bytes.assign(key.begin(), key.end());
        // The key length selects the AES size: 16 characters give AES-128, 24 give AES-192, 32
        // give AES-256.
        return key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    }
    // Any other length is hashed to a 32-byte SHA-256 digest used with AES-256.
    bytes.resize(32);
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), bytes.data(), &length, EVP_sha256(), nullptr);
    return EVP_aes_256_ecb();
}

}  // namespace

std::string encrypt_switch_body(const std::string& plain, const std::string& key, bool pad) {
    std::vector<unsigned char> key_bytes;
    const EVP_CIPHER* cipher = cipher_and_key(key, key_bytes);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // One spare block covers the padding: 20 plain bytes encrypt to 32.
    std::vector<unsigned char> out(plain.size() + 16);
    int n = 0;
    int tail = 0;
    // ECB takes no IV, hence the null IV argument.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key_bytes.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        throw std::runtime_error("encrypt_switch_body: OpenSSL failed");
    // EVP_EncodeBlock writes 4 characters per 3 bytes, rounded up, plus a NUL: 32 bytes need 44 +
    // 1, and the resize drops the NUL.
    std::string text(static_cast<size_t>((n + tail + 2) / 3 * 4 + 1), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), out.data(), n + tail);
    text.resize(static_cast<size_t>(written));
    return text;
}

std::string switch_body(int status) {
    return encrypt_switch_body(R"({"verify_status":)" + std::to_string(status) + "}", Settings{}.verify_body_key);
}

}  // namespace testsupport
