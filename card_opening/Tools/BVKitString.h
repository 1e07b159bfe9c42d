// Decoding of a bridge payload: the Base64 text of a UTF-8 JSON object, as the flow's pages send it.
//
//   if (auto payload = brivan::jsObject(data)) { bool isLoad = platform::json::boolForKey(*payload, "isLoad"); }
//
// Strict: a character outside the Base64 alphabet (a line break included), bytes that are not UTF-8,
// text that is not JSON or a top-level fragment (a bare string, number, boolean or null; only an
// object or an array is read) give an absent result, and nothing is reported.
// Threading: any thread.
#pragma once

#include <optional>
#include <string_view>

#include "kit/BrivanKitExport.h"
#include "platform/foundation/Json.h"

namespace brivan {

BRIVAN_EXPORT std::optional<platform::Json> jsObject(std::string_view payload);

}  // namespace brivan
