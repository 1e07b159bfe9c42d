// A host application built against the installed kit with find_package(BrivanKit).
#include <cstdio>

#include "card_opening/BrivanKitVersion.h"
#include "verification/YVSDK.h"

int main() {
  brivan::YVSDK::configWithAppId_withAppSecret("app", "secret");
  std::printf("BrivanKit %.1f\n", BrivanKitVersionNumber);
  return BrivanKitVersionNumber > 0 ? 0 : 1;
}
