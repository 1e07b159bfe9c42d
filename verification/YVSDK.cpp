#include "verification/YVSDK.h"

#include "verification/Models/YVSDKModel.h"

namespace brivan {

void YVSDK::configWithAppId_withAppSecret(std::optional<std::string> appId, std::optional<std::string> appSecret) {
  YVSDKModel::configWithAppId_withAppSecret(std::move(appId), std::move(appSecret));
}

}  // namespace brivan
