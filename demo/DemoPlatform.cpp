// The platform the demo runs on: the kit's version, the settings in force and the device facts.
#include <cstdio>
#include <string>

#include "DemoSteps.h"
#include "card_opening/BrivanKitVersion.h"
#include "platform/device/Device.h"
#include "platform/foundation/Settings.h"
#include "platform/storage/Bundle.h"

BRIVAN_DEMO_STEP(0, "Platform") {
  // The cast lets the version bytes be read as C text. The loop then strips trailing newlines, so
  // a text ending in two of them loses both and the closing bracket below stays on the same line;
  // an empty text skips the loop.
  std::string version = reinterpret_cast<const char*>(BrivanKitVersionString);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  // One decimal is printed, so a version number of 2.04 would show as 2.0.
  std::printf("BrivanKit %.1f (%s)\n", BrivanKitVersionNumber, version.c_str());
  std::printf("\nSettings in force (secrets masked):\n");
  for (const auto& e : platform::Settings::shared().describe())
    std::printf("  %-28s = %-40s [%s, %s]\n", e.name.c_str(), e.value.c_str(), e.source.c_str(),
                e.environmentVariable.c_str());
  namespace d = platform::device;
  auto screen = d::mainScreenBounds();
  std::printf("\nDevice:\n");
  std::printf("  system              %s %s\n", d::systemName().c_str(), d::systemVersion().c_str());
  std::printf("  model               %s (%s)\n", d::model().c_str(), d::hardwareMachine().c_str());
  std::printf("  name                %s\n", d::name().c_str());
  std::printf("  identifierForVendor %s\n", d::identifierForVendor().c_str());
  std::printf("  screen              %.0f x %.0f points, scale %.0f\n", screen.width, screen.height,
              d::mainScreenScale());
  std::printf("  kit bundle          %s\n", platform::Bundle::kit()->bundlePath().c_str());
  std::printf("  main bundle         %s (%s)\n", platform::Bundle::main()->bundlePath().c_str(),
              platform::Bundle::main()->bundleIdentifier().c_str());
  // The printed values are for reading; the step's result rests on the main bundle having an
  // identifier, and an empty one fails it.
  return !platform::Bundle::main()->bundleIdentifier().empty();
}
