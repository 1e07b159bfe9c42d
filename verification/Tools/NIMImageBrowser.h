// Shows the image of a tapped image view full screen over the key window, and closes it on a tap,
// with a 0.2-second animation from and back to the image's place on the screen.
//
//   brivan::NIMImageBrowser::showImage(thumbnail);
//
// An image view without an image, or an image of zero width, is enlarged with the image view's own
// proportions.
// Threading: main thread only.
#pragma once

#include <memory>

#include "kit/BrivanKitExport.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"

namespace brivan {

class BRIVAN_EXPORT NIMImageBrowser {
 public:
  static void showImage(const std::shared_ptr<platform::ImageView>& avatarImageView);
  static void hideImage(platform::GestureRecognizer& tap);
  // Where the last enlarged image view lay, in the key window's coordinates.
  static platform::Rect oldframe();

  NIMImageBrowser() = delete;
};

}  // namespace brivan
