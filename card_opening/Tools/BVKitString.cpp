#include "card_opening/Tools/BVKitString.h"

#include "platform/foundation/Base64.h"

namespace brivan {

std::optional<platform::Json> jsObject(std::string_view payload) {
  auto bytes = platform::base64::decodeStrict(payload);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The JSON reader refuses bytes that are not UTF-8. A payload is an object or an array: a bare
  // top-level string or number is refused, unlike the service's answers.
  auto parsed = platform::json::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace brivan
