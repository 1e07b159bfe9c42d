// A host application built against the installed kit with find_package(BrivanKit).
#include <cstdio>

#include "card_opening/BrivanKitVersion.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "verification/YVSDK.h"

int main() {
  brivan::YVSDK::configWithAppId_withAppSecret("app", "secret");
  std::printf("BrivanKit %.1f\n", BrivanKitVersionNumber);
  // The image drawing lives in the platform now; hosts that call it by the kit's name still build.
  auto image = platform::Image::createWithPixels(2, 1, 0, platform::PixelFormat::bgrx(), platform::Data(8, 0x80));
  auto drawn = image ? brivan::drawWithSize(*image, {4, 2}) : nullptr;
  if (!drawn || drawn->size().width != 4) return 1;
  return BrivanKitVersionNumber > 0 ? 0 : 1;
}
