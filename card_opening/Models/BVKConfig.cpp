/*
 * Creates the process-wide configuration and fills in its device facts on first read. Each fact is
 * cached in an optional that is not reset here, so the returned references stay valid.
 */
#include "card_opening/Models/BVKConfig.h"

#include "card_opening/Tools/BVKBundle.h"
#include "card_opening/Tools/DeviceInfo.h"
#include "platform/core/DispatchQueue.h"
#include "platform/device/Device.h"
#include "platform/storage/Bundle.h"

namespace brivan {

std::shared_ptr<BVKConfig> BVKConfig::defaultConfig() {
  static platform::OnceFlag once;
  static std::shared_ptr<BVKConfig>* shared = nullptr;
  // The pointer is never deleted, so the configuration outlives static destruction at exit.
  platform::dispatchOnce(once, [] { shared = new std::shared_ptr<BVKConfig>(new BVKConfig()); });
  return *shared;
}

const std::string& BVKConfig::bundleId() {
  if (!m_bundleId) m_bundleId = platform::Bundle::main()->bundleIdentifier();
  return *m_bundleId;
}

const std::string& BVKConfig::sdkVersion() {
  // A missing version is cached as an empty string and not looked up again.
  if (!m_sdkVersion) m_sdkVersion = bvkBundle()->infoString("CFBundleShortVersionString").value_or("");
  return *m_sdkVersion;
}

const std::string& BVKConfig::osVersion() {
  if (!m_osVersion) m_osVersion = platform::device::systemVersion();
  return *m_osVersion;
}

const std::string& BVKConfig::deviceModel() {
  if (!m_deviceModel) m_deviceModel = getDeviceModel();
  return *m_deviceModel;
}

}  // namespace brivan
