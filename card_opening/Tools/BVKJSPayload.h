// The answer half of the bridge payload convention: a JSON object, pretty-printed, its UTF-8 bytes
// in Base64 without line breaks. (Decoding is jsObject.)
//
//   respond(brivan::bvkJSAnswerString({{"appId", "a1"}}));
//
// Threading: any thread.
#pragma once

#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/foundation/Json.h"

namespace brivan {

BRIVAN_EXPORT std::string bvkJSAnswerString(const platform::Json& object);

}  // namespace brivan
