// The verification facade. Hosts (and the card-opening facade, at registration) configure the
// verification client's credentials here before any call to the verification service. The binding
// entry points join this class with the binding flow; until then a host reaches the service through
// the models (YVSDKModel and its subclasses) and YVBinder.
// Callbacks there: blocks and delegates run on the main thread; delegates are held weakly, blocks until
// they have been called (see YVNetModel.h for the (success, code) forms and YVSDKModel.h for the
// (result code, message) forms).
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
