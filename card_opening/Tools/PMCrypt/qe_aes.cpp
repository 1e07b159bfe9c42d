#include "card_opening/Tools/PMCrypt/qe_aes.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/foundation/Crypto.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"

extern "C" {
// The default of the "BVKCipherIV" setting: 3a7f1c9e5b2d8046e1f3a5c7d9b02468.
const unsigned char iv[16] = {0x3a, 0x7f, 0x1c, 0x9e, 0x5b, 0x2d, 0x80, 0x46,
                              0xe1, 0xf3, 0xa5, 0xc7, 0xd9, 0xb0, 0x24, 0x68};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The vector in force, on the caller's stack. The setting's text is parsed once per value: an unusable
// one (not 32 hexadecimal digits) is reported once, and the built-in vector used in its place.
void currentIV(unsigned char out[16]) {
  static std::mutex mutex;
  static std::string parsedText;
  static unsigned char parsed[16];
  static bool haveParsed = false;
  std::string text = platform::Settings::shared().get(platform::settings::kCipherIV);
  std::lock_guard<std::mutex> lock(mutex);
  if (!haveParsed || text != parsedText) {
    bool ok = text.size() == 32;
    for (int i = 0; i < 16 && ok; ++i) {
      int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      parsed[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (!ok) {
      std::memcpy(parsed, iv, 16);
      // the value is a secret: only its length is told
      platform::log::warning("PMCrypt", "BVKCipherIV is not 32 hexadecimal digits (" + std::to_string(text.size()) +
                                            " characters); the built-in vector is used");
    }
    parsedText = text;
    haveParsed = true;
  }
  std::memcpy(out, parsed, 16);
}

void run(bool encrypt, unsigned char* out, const unsigned char* in, unsigned int length, const unsigned char key[16]) {
  if (!out || !in || !key) return;
  size_t whole = length - length % 16u;
  if (whole == 0) return;
  unsigned char vector[16];
  currentIV(vector);
  if (encrypt)
    platform::crypto::aes128CbcEncrypt(key, vector, in, out, whole);
  else
    platform::crypto::aes128CbcDecrypt(key, vector, in, out, whole);
}

}  // namespace

extern "C" {

void qe_encrypt(unsigned char* out, const unsigned char* in, unsigned int length, const unsigned char key[16]) {
  run(true, out, in, length, key);
}

void qe_decrypt(unsigned char* out, const unsigned char* in, unsigned int length, const unsigned char key[16]) {
  run(false, out, in, length, key);
}

}  // extern "C"
