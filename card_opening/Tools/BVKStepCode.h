// The give-up button rule on a page's step code: pages of the steps "CARD_PANEL", "999", "PAY",
// "800" and "700" get no give-up button (exact, case-sensitive); every other code does; an absent
// code does not.
// Threading: any thread.
#pragma once

#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"

namespace brivan {

BRIVAN_EXPORT bool shouldAddGiveUpButton(const std::optional<std::string>& stepCode);

}  // namespace brivan
