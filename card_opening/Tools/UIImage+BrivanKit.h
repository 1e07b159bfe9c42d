// The card-opening side's image operations: loading the kit's images, cutting a photo to the
// preview's proportions, scaling photos down and turning them into the Base64 JPEG text that the
// web pages receive. All drawing is done at scale 1 (one pixel per point), so the sizes below are
// pixels of the result.
//
//   auto band = brivan::clipInCenterWithRatio(*photo, previewWidth / previewHeight);
//   std::string payload = brivan::defaultCardImageBase64String(band);
//
// Operations that may hand back their argument take the shared image and return it unchanged
// where the rule says so (the same object). A result that cannot be made (a size of zero or
// below, a ratio that is not above zero) is null, or empty text for the Base64 forms.
// Threading: any thread (images are immutable values).
#pragma once

#include <cstdint>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/ImageDrawing.h"

namespace brivan {

// Size limits of resizeCardImageWithType by type: 0 identity-card photos, 1 photos of the user
// holding the card, any other type as 0.
inline constexpr double kCardImageMaxWidth = 940;
inline constexpr double kInHandImageMaxWidth = 2048;
inline constexpr double kSocialImageMaxWidth = 640;
// JPEG quality of the two Base64 shortcuts.
inline constexpr double kDefaultImageJPEGQuality = 0.5;

// The named image from the kit's bundle, in the variant for the main screen's scale.
BRIVAN_EXPORT platform::Image::Ptr bvk_imageNamed(const std::string& name);

// The platform's image drawing (platform/graphics/ImageDrawing.h), still reachable by these names
// for hosts that call them so.
using platform::adjustOrientation;
using platform::drawWithSize;

// Scaling with limit m on the displayed size w × h: the image itself when its longer side is at
// most m; otherwise the shorter side becomes m ((w × m ÷ h) × m when w ≥ h, else m × (h × m ÷ w)),
// so the longer side exceeds m, and an image whose shorter side is below m is enlarged.
BRIVAN_EXPORT platform::Image::Ptr imageWithMaxWidth(const platform::Image::Ptr& image, double limit);
// imageWithMaxWidth with 640.
BRIVAN_EXPORT platform::Image::Ptr socialImage(const platform::Image::Ptr& image);
// imageWithMaxWidth with the limit of the type (940 for 0, 2048 for 1, 940 otherwise).
BRIVAN_EXPORT platform::Image::Ptr resizeCardImageWithType(const platform::Image::Ptr& image, std::uint64_t type);

// Base64 (standard alphabet, no line breaks) of the image's JPEG data at the quality (0…1).
BRIVAN_EXPORT std::string base64String(const platform::Image& image, double quality);
// resizeCardImageWithType 0, then base64String 0.5.
BRIVAN_EXPORT std::string defaultCardImageBase64String(const platform::Image::Ptr& image);
// resizeCardImageWithType 1, then base64String 0.5.
BRIVAN_EXPORT std::string defaultInHandImageBase64String(const platform::Image::Ptr& image);

// The centre band with the ratio width ÷ height: the full width w and the height trunc(w ÷ ratio),
// with the image drawn at (0, −trunc((h − band height) × 0.5), w, h). When the band is taller than
// the image, the image is centred in it and the bands above and below stay transparent.
BRIVAN_EXPORT platform::Image::Ptr clipInCenterWithRatio(const platform::Image& image, double ratio);

}  // namespace brivan
