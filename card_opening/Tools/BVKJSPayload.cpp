/*
 * Prints the answer as JSON, then encodes it, which keeps quotes and line breaks out of the
 * string.
 */
#include "card_opening/Tools/BVKJSPayload.h"

#include "platform/foundation/Base64.h"

namespace brivan {

std::string bvkJSAnswerString(const platform::Json& object) {
  return platform::base64::encode(platform::json::writePretty(object));
}

}  // namespace brivan
