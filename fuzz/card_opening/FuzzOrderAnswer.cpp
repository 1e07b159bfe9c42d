// Service answers as the kit reads them: JSON with fragments allowed, then an order built from the
// answer and from its "data" member; and deciphering an arbitrary token, by the kit and by the
// reference service (which reads tokens from the network).
#include <cstddef>
#include <cstdint>
#include <string>

#include "card_opening/Models/BVKOrder.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "platform/foundation/Json.h"
#include "services/card_opening/CardService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  platform::Data bytes(data, data + size);
  auto parsed = platform::json::parse(bytes, true);
  if (parsed.ok()) {
    auto order = brivan::BVKOrder::orderWithJsonObj(parsed.value());
    if (const auto* inner = platform::json::objectForKey(parsed.value(), "data"))
      order = brivan::BVKOrder::orderWithJsonObj(*inner);
    (void)order;
  }
  static const platform::Data key(16, 0x5a);
  std::string text(bytes.begin(), bytes.end());
  (void)brivan::PMCrypt::decryptStringWithSourceString_key(text, key);
  (void)brivan::service::decipherToken(text, key, key);
  return 0;
}
