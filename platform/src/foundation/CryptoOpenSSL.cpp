/*
 * Encrypts and decrypts whole blocks with AES-128 in CBC mode through OpenSSL, both directions
 * running through one helper that differs only by a flag.
 */
#include "platform/foundation/Crypto.h"

#include <openssl/evp.h>

#include <vector>

namespace platform::crypto {

namespace {

bool run(bool encrypt, const std::uint8_t key[16], const std::uint8_t iv[16], const std::uint8_t* in,
         std::uint8_t* out, size_t length) {
  // Padding is switched off below, so only whole blocks can be processed. The upper limit exists
  // because EVP_CipherUpdate takes its length as an int.
  if (length % kAESBlockSize != 0 || length > static_cast<size_t>(INT32_MAX)) return false;
  if (length == 0) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  std::vector<std::uint8_t> buffer(length);
  int written = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, buffer.data(), &written, in, static_cast<int>(length)) == 1 &&
            static_cast<size_t>(written) == length;
  int tail = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, buffer.data() + written, &tail) == 1 && tail == 0;
  EVP_CIPHER_CTX_free(ctx);
  // out is written only after all steps have succeeded, so a failure leaves it untouched, and in
  // and out may be the same buffer.
  if (ok) std::copy(buffer.begin(), buffer.end(), out);
  return ok;
}

}  // namespace

bool aes128CbcEncrypt(const std::uint8_t key[16], const std::uint8_t iv[16], const std::uint8_t* in,
                      std::uint8_t* out, size_t length) {
  return run(true, key, iv, in, out, length);
}

bool aes128CbcDecrypt(const std::uint8_t key[16], const std::uint8_t iv[16], const std::uint8_t* in,
                      std::uint8_t* out, size_t length) {
  return run(false, key, iv, in, out, length);
}

}  // namespace platform::crypto
