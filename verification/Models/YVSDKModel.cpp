#include "verification/Models/YVSDKModel.h"

#include "platform/device/Device.h"

namespace brivan {

namespace {
// No initial value, never cleared.
std::optional<std::string> g_clientAppId;
std::optional<std::string> g_clientAppSecret;
std::optional<std::string> g_systemNameVersion;
}  // namespace

void YVSDKModel::configWithAppId_withAppSecret(std::optional<std::string> appId,
                                               std::optional<std::string> appSecret) {
  g_clientAppId = std::move(appId);
  g_clientAppSecret = std::move(appSecret);
  g_systemNameVersion = platform::device::systemName() + " " + platform::device::systemVersion();
}

const std::optional<std::string>& YVSDKModel::clientAppId() { return g_clientAppId; }
const std::optional<std::string>& YVSDKModel::clientAppSecret() { return g_clientAppSecret; }
const std::optional<std::string>& YVSDKModel::systemNameVersion() { return g_systemNameVersion; }

}  // namespace brivan
