#include "card_opening/Tools/PMCrypt/qe_key.h"

#include <mutex>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"

namespace {

// The multiplier in force. The setting's text is parsed once per value, with the settings' number rule
// (as the card-opening service reads it): a value outside 1 ... 2^32 - 1 is reported once, and the
// default 31 used in its place.
uint32_t hashMultiplier() {
  static std::mutex mutex;
  static std::string parsedText;
  static uint32_t parsed = 31;
  static bool haveParsed = false;
  auto& settings = platform::Settings::shared();
  std::string text = settings.get(platform::settings::kCipherHashMultiplier);
  std::lock_guard<std::mutex> lock(mutex);
  if (!haveParsed || text != parsedText) {
    double m = settings.getNumber(platform::settings::kCipherHashMultiplier);
    const bool ok = m >= 1 && m <= 4294967295.0;
    parsed = ok ? static_cast<uint32_t>(m) : 31u;
    if (!ok) platform::log::warning("PMCrypt", "BVKCipherHashMultiplier is not a number from 1 to 4294967295; 31 is used");
    parsedText = text;
    haveParsed = true;
  }
  return parsed;
}

uint32_t hashWith(const char* text, uint32_t m) {
  if (!text || !*text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  uint32_t h = *p++;
  for (; *p; ++p) h = h * m + *p;
  return h;
}

uint32_t rotl32(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

extern "C" {

uint32_t qe_hash_code(const char* text) { return hashWith(text, hashMultiplier()); }

void qe_get_key(unsigned char key[16], const char* first, const char* second, uint64_t timeMillis) {
  if (!key) return;
  uint32_t m = hashMultiplier();
  uint32_t h1 = hashWith(first, m);
  uint32_t h2 = hashWith(second, m);
  uint32_t tl = static_cast<uint32_t>(timeMillis & 0xFFFFFFFFu);
  uint32_t th = static_cast<uint32_t>(timeMillis >> 32);
  uint64_t a = (static_cast<uint64_t>(h1 ^ th) << 32) | static_cast<uint64_t>(tl ^ h2);
  uint64_t b = (static_cast<uint64_t>(h2 ^ rotl32(tl, 7)) << 32) | static_cast<uint64_t>(h1 ^ ~tl);
  for (int i = 0; i < 8; ++i) {
    key[2 * i] = static_cast<unsigned char>(a >> (56 - 8 * i));
    key[2 * i + 1] = static_cast<unsigned char>(b >> (56 - 8 * i));
  }
}

uint32_t compute_len(uint32_t length) {
  // Rounded up in 64 bits: lengths near 2^32 would wrap to 0 in 32.
  uint64_t rounded = (static_cast<uint64_t>(length) + 15u) / 16u * 16u;
  return rounded > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(rounded);
}

uint64_t qe_swich_endian(uint64_t value) {
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | ((value >> (8 * i)) & 0xFFu);
  return out;
}

int is_big_endian(void) { return 0; }

}  // extern "C"
