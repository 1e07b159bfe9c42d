/*
 * Checks a step code against a fixed exclusion list; a code not on it, even an empty string, gets
 * the button.
 */
#include "card_opening/Tools/BVKStepCode.h"

namespace brivan {

bool shouldAddGiveUpButton(const std::optional<std::string>& stepCode) {
  if (!stepCode) return false;
  for (const char* code : {"CARD_PANEL", "999", "PAY", "800", "700"})
    if (*stepCode == code) return false;
  return true;
}

}  // namespace brivan
