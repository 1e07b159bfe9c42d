/*
 * Builds a request credential from the shared configuration and one reading of the clock, so
 * registration should come before create().
 */
#include "card_opening/Models/BVKEncryptItem.h"

#include <cmath>
#include <cstdint>

#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "platform/foundation/System.h"

namespace brivan {

std::string BVKEncryptItem::token() {
  auto config = BVKConfig::defaultConfig();
  return config->sdkVersion() + "," + config->osVersion() + ",1," + config->deviceModel() + "," + config->bundleId();
}

std::shared_ptr<BVKEncryptItem> BVKEncryptItem::create() {
  std::shared_ptr<BVKEncryptItem> item(new BVKEncryptItem());
  // Whole seconds: the timestamp ends in three zeros and the key uses the same time.
  auto seconds = static_cast<std::int64_t>(std::trunc(platform::currentTimeSince1970()));
  // A clock reading of 1700000000.9 is cut to 1700000000; the timestamp becomes "1700000000000"
  // and the key is derived from 1700000000.
  item->m_timestamp = std::to_string(seconds * 1000);
  item->m_token = token();
  auto config = BVKConfig::defaultConfig();
  item->m_key = PMCrypt::privateKeyWithTmsi_appKey_timeStamp(config->appId(), config->appKey(),
                                                             static_cast<double>(seconds));
  return item;
}

}  // namespace brivan
