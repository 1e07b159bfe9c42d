// The request credential: a millisecond timestamp taken from whole seconds, the 16-byte request key
// derived from the registered application key, the application id and that time, and the plain
// token describing the kit and the device. Made fresh for each use.
//
//   auto item = brivan::BVKEncryptItem::create();
//   body["token"] = brivan::PMCrypt::encryptStringWithSourceString_key(item->tokenValue(), item->key());
//   body["timestamp"] = item->timestamp();
//
// Without a registered application key (registration with steps only) the key is derived from the
// empty string, so an item can always be made; the service refuses such requests.
// Threading: any thread; the token reads the configuration, which the kit keeps on the main thread.
#pragma once

#include <memory>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/foundation/Data.h"

namespace brivan {

class BRIVAN_EXPORT BVKEncryptItem {
 public:
  static std::shared_ptr<BVKEncryptItem> create();

  // "sdkVersion,osVersion,1,deviceModel,bundleId" of the configuration.
  static std::string token();

  const std::string& timestamp() const { return m_timestamp; }
  const platform::Data& key() const { return m_key; }
  // The plain token taken at creation (what token() gave then). Named apart from the class
  // operation because a static and an instance member cannot share a signature.
  const std::string& tokenValue() const { return m_token; }

 private:
  BVKEncryptItem() = default;
  std::string m_timestamp;
  platform::Data m_key;
  std::string m_token;
};

}  // namespace brivan
