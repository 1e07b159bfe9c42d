/*
 * Renders an error as one line of text, leaving out an empty description or an absent status.
 */
#include "platform/core/Error.h"

namespace platform {

std::string Error::toString() const {
  std::string s = "Error Domain=" + domain + " Code=" + std::to_string(code);
  if (!description.empty()) s += " \"" + description + "\"";
  if (httpStatus) s += " (HTTP " + std::to_string(*httpStatus) + ")";
  return s;
}

}  // namespace platform
