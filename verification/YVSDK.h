// The verification facade. Hosts (and the card-opening facade, at registration) configure the
// verification client's credentials here before any call to the verification service.
// Threading: main thread only.
#pragma once

#include <optional>
#include <string>

#include "card_opening/BrivanKitExport.h"

namespace brivan {

class BRIVAN_EXPORT YVSDK {
 public:
  // Stores the credentials every later call carries, with the device's system name and version.
  static void configWithAppId_withAppSecret(std::optional<std::string> appId, std::optional<std::string> appSecret);
};

}  // namespace brivan
