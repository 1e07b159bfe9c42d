// The model base of every verification-service command. Its process-wide values hold the client's
// credentials and the device's system name and version, as the last configuration left them.
// Threading: main thread only; the values are not locked.
#pragma once

#include <optional>
#include <string>

#include "card_opening/BrivanKitExport.h"

namespace brivan {

class BRIVAN_EXPORT YVSDKModel {
 public:
  // Stores the three values; an absent argument is stored as absent.
  static void configWithAppId_withAppSecret(std::optional<std::string> appId, std::optional<std::string> appSecret);

  static const std::optional<std::string>& clientAppId();
  static const std::optional<std::string>& clientAppSecret();
  static const std::optional<std::string>& systemNameVersion();
};

}  // namespace brivan
