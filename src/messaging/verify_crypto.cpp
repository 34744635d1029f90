// AES-ECB decryption of the 2013 body through OpenSSL's EVP interface. The
// key is a secret of the settings: nothing here logs it, and the copies made
// of it are wiped before they are released.
#include "messaging/verify_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "messaging/authorization.h"

namespace {

// Key bytes that are wiped when they go out of scope.
class KeyBytes {
public:
    KeyBytes() = default;
    ~KeyBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// The cipher for a key of this length, with the key bytes it takes.
const EVP_CIPHER* cipher_for_key(std::string_view key, KeyBytes& key_bytes) {
    std::vector<unsigned char>& bytes = key_bytes.bytes();
    switch (key.size()) {
    case 16:
    case 24:
    case 32:
        bytes.assign(key.begin(), key.end());
        return key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    default:
        bytes.resize(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_Digest(key.data(), key.size(), bytes.data(), &length, EVP_sha256(), nullptr) != 1) return nullptr;
        bytes.resize(length);
        return EVP_aes_256_ecb();
    }
}

// ECB with PKCS#7 removal; false on any failure, a wrong key or bad padding
// among them.
bool aes_ecb_decrypt(const std::vector<unsigned char>& cipher_text, std::string_view key, std::string& plain) {
    KeyBytes key_bytes;
    const EVP_CIPHER* cipher = cipher_for_key(key, key_bytes);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx) return false;
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key_bytes.bytes().data(), nullptr) != 1) return false;
    std::vector<unsigned char> out(cipher_text.size() + static_cast<size_t>(EVP_CIPHER_block_size(cipher)));
    int written = 0;
    int final_written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, cipher_text.data(), static_cast<int>(cipher_text.size())) != 1)
        return false;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) return false;
    plain.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(written + final_written));
    return true;
}

}  // namespace

bool verify_decrypt_text(std::string_view body, std::string_view key, std::string& plain) {
    // EVP takes int lengths; a body this long is no switch message anyway.
    if (body.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
    std::vector<unsigned char> cipher_text;
    if (!base64_decode(body, cipher_text)) return false;
    return aes_ecb_decrypt(cipher_text, key, plain);
}

int mqtt_aes_decrypt_body(const char* body, const char* key, char** out) {
    if (body == nullptr || key == nullptr || out == nullptr) return -1;
    std::string plain;
    if (!verify_decrypt_text(body, key, plain)) return -1;
    // malloc: the caller frees the text with free(), as the C interface says.
    char* text = static_cast<char*>(std::malloc(plain.size() + 1));
    if (text == nullptr) return -1;
    std::memcpy(text, plain.data(), plain.size());
    text[plain.size()] = '\0';
    *out = text;
    return 0;
}
