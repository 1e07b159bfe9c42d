// Block ciphers for the kit's request credentials: AES-128 (FIPS-197) in CBC mode (NIST SP 800-38A)
// with no padding, over whole 16-byte blocks. OpenSSL underneath.
//
//   platform::crypto::aes128CbcEncrypt(key, iv, in, out, 32);
//
// Threading: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crypto {

inline constexpr size_t kAESBlockSize = 16;

// `length` must be a multiple of 16; `in` and `out` may be the same buffer. False (and `out` left
// as it was) when the length is not a multiple of 16 or the cipher fails.
bool aes128CbcEncrypt(const std::uint8_t key[16], const std::uint8_t iv[16], const std::uint8_t* in,
                      std::uint8_t* out, size_t length);
bool aes128CbcDecrypt(const std::uint8_t key[16], const std::uint8_t iv[16], const std::uint8_t* in,
                      std::uint8_t* out, size_t length);

}  // namespace platform::crypto
