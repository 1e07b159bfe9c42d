/*
 * Derives 16-byte keys from two strings and a time, and uses such keys to turn text into Base64
 * cipher text and back. Both key methods go through deriveKey and differ only in the first string.
 * Since padding is zero bytes and decipherment cuts at the first zero, a source that contains a
 * zero byte comes back shortened.
 */
#include "card_opening/Tools/PMCrypt/PMCrypt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "card_opening/Tools/PMCrypt/qe_aes.h"
#include "card_opening/Tools/PMCrypt/qe_key.h"
#include "platform/foundation/Base64.h"
#include "platform/storage/Bundle.h"

namespace brivan {

namespace {

platform::Data deriveKey(const std::optional<std::string>& first, const std::optional<std::string>& tmsi,
                         double seconds) {
  // 1.5 seconds gives 1500. The test below is written !(ms > 0) so that NaN also ends up as 0, and
  // its upper bound is the largest double under 2^64, because converting anything from 2^64 up
  // would be undefined.
  double ms = seconds * 1000.0;
  // Truncation toward zero; times before 1970 or beyond the 64-bit range clamp.
  std::uint64_t millis = !(ms > 0) ? 0 : ms >= 18446744073709549568.0 ? UINT64_MAX : static_cast<std::uint64_t>(ms);
  platform::Data key(16, 0);
  qe_get_key(key.data(), first ? first->c_str() : nullptr, tmsi ? tmsi->c_str() : nullptr, millis);
  return key;
}

// The lead byte sets the sequence length, and each following byte adds six bits to the code point.
// E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
bool isValidUTF8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the data is refused before the loop could read past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF: C0 80 decodes to 0, which is
    // below the two-byte minimum of 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

platform::Data PMCrypt::privateKeyWithTmsi_timeStamp(const std::optional<std::string>& tmsi, double timeStamp) {
  return deriveKey(platform::Bundle::main()->bundleIdentifier(), tmsi, timeStamp);
}

platform::Data PMCrypt::privateKeyWithTmsi_appKey_timeStamp(const std::optional<std::string>& tmsi,
                                                            const std::optional<std::string>& appKey,
                                                            double timeStamp) {
  return deriveKey(appKey, tmsi, timeStamp);
}

std::string PMCrypt::encryptStringWithSourceString_key(const std::string& source, const platform::Data& key) {
  // 0xFFFFFFF0 is the largest multiple of 16 in 32 bits, so rounding the length up cannot
  // overflow.
  if (key.size() != 16 || source.size() > 0xFFFFFFF0u) return "";
  std::uint32_t length = compute_len(static_cast<std::uint32_t>(source.size()));
  // Both buffers start zeroed, so what the copy leaves untouched is the padding: a 20-byte source
  // fills 32 bytes, the last 12 of them zero.
  platform::Data input(length, 0), output(length, 0);
  std::copy(source.begin(), source.end(), input.begin());
  qe_encrypt(output.data(), input.data(), length, key.data());
  return platform::base64::encode(output);
}

std::optional<std::string> PMCrypt::decryptStringWithSourceString_key(const std::string& source,
                                                                      const platform::Data& key) {
  if (key.size() != 16) return std::nullopt;
  auto decoded = platform::base64::decodeLenient(source);
  if (!decoded || decoded->size() > 0xFFFFFFF0u) return std::nullopt;
  std::uint32_t length = compute_len(static_cast<std::uint32_t>(decoded->size()));
  platform::Data input(length, 0), output(length, 0);
  std::copy(decoded->begin(), decoded->end(), input.begin());
  qe_decrypt(output.data(), input.data(), length, key.data());
  // Without a zero byte the whole output is kept, as for a 16-byte source, which was enciphered
  // without padding.
  auto end = std::find(output.begin(), output.end(), 0);
  size_t n = static_cast<size_t>(end - output.begin());
  // Only the form of the text is checked, so a present result does not prove that the key was the
  // right one.
  if (!isValidUTF8(output.data(), n)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(output.data()), n);
}

}  // namespace brivan
