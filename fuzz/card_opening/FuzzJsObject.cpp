// Bridge payloads from web pages: strict Base64, UTF-8, JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "card_opening/Tools/BVKitString.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto value = brivan::jsObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) (void)value->dump(-1, ' ', false, platform::Json::error_handler_t::replace);
  return 0;
}
