// The steps of the open-card process, one bit each. A host that implements some steps itself
// registers their mask (BrivanKit::registerApp_steps); the query wrappers use one step each.
// Threading: constants.
#pragma once

#include <cstdint>

namespace brivan {

using BVKStep = std::uint64_t;

inline constexpr BVKStep BVKStepCardPanel = 1;         // "CARD_PANEL": number chosen
inline constexpr BVKStep BVKStepPackageSelection = 2;  // "PACKAGE_SELECTION"
inline constexpr BVKStep BVKStepUploadData = 4;        // "UPLOAD_DATA"
inline constexpr BVKStep BVKStepCardPay = 8;           // "CARD_PAY"
inline constexpr BVKStep BVKStepCardAudit = 16;        // "CARD_AUDIT"
inline constexpr BVKStep BVKStepCardWriting = 32;      // "CARD_WRITING"
inline constexpr BVKStep BVKStepCardActivate = 64;     // "CARD_ACTIVATE"
inline constexpr BVKStep BVKStepNone = 128;            // "" (no step of its own)

}  // namespace brivan
