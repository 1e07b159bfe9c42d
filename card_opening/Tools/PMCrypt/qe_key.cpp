#include "card_opening/Tools/PMCrypt/qe_key.h"

#include "platform/foundation/Settings.h"

namespace {

uint32_t hashMultiplier() {
  double m = platform::Settings::shared().getNumber(platform::settings::kCipherHashMultiplier);
  if (!(m >= 1 && m <= 4294967295.0)) return 31;  // an unusable setting falls back to the default
  return static_cast<uint32_t>(m);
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
