// The card-opening side's configuration: what the host registered, the open-card flow in progress,
// state the flow's pages share between screens, and the device facts that go into request tokens.
//
//   auto config = brivan::BVKConfig::defaultConfig();
//   if (config->isSDKImplementSteps(brivan::BVKStepCardPay)) ...
//
// One instance per process, created on the first defaultConfig() call (thread-safe) and never
// cleared. The four device facts are computed on first read and kept.
// Threading: the properties are not synchronised; read and write them on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "card_opening/Models/BVKStep.h"
#include "kit/BrivanKitExport.h"
#include "platform/foundation/Json.h"

namespace brivan {

class BVKOrder;
class BVKIdCardInfo;

// The host's completion of the open-card flow: the order, and a second value the kit passes absent.
using BVKOpenCardCompletion = std::function<void(std::shared_ptr<BVKOrder> order, std::optional<platform::Json> extra)>;

class BRIVAN_EXPORT BVKConfig {
 public:
  static std::shared_ptr<BVKConfig> defaultConfig();

  // YES when none of the bits of `step` is in steps(): the kit, not the host, implements it.
  bool isSDKImplementSteps(BVKStep step) const { return (m_steps & step) == 0; }

  // Registration.
  bool isRegistered() const { return m_isRegistered; }
  void setIsRegistered(bool v) { m_isRegistered = v; }
  const std::optional<std::string>& appId() const { return m_appId; }
  void setAppId(std::optional<std::string> v) { m_appId = std::move(v); }
  const std::optional<std::string>& appKey() const { return m_appKey; }
  void setAppKey(std::optional<std::string> v) { m_appKey = std::move(v); }
  std::uint64_t steps() const { return m_steps; }
  void setSteps(std::uint64_t v) { m_steps = v; }

  // The open-card flow in progress.
  const std::optional<std::string>& userId() const { return m_userId; }
  void setUserId(std::optional<std::string> v) { m_userId = std::move(v); }
  const BVKOpenCardCompletion& completion() const { return m_completion; }
  void setCompletion(BVKOpenCardCompletion v) { m_completion = std::move(v); }
  const std::optional<std::string>& currentOrderId() const { return m_currentOrderId; }
  void setCurrentOrderId(std::optional<std::string> v) { m_currentOrderId = std::move(v); }
  const std::optional<std::string>& iccid() const { return m_iccid; }
  void setIccid(std::optional<std::string> v) { m_iccid = std::move(v); }
  const std::shared_ptr<BVKIdCardInfo>& currentIDCardInfo() const { return m_currentIDCardInfo; }
  void setCurrentIDCardInfo(std::shared_ptr<BVKIdCardInfo> v) { m_currentIDCardInfo = std::move(v); }

  // Device facts (lazy, kept for the life of the process).
  const std::string& bundleId();     // the host application's bundle identifier
  const std::string& sdkVersion();   // CFBundleShortVersionString of the kit's bundle
  const std::string& osVersion();    // the operating system's version
  const std::string& deviceModel();  // getDeviceModel()

  BVKConfig(const BVKConfig&) = delete;
  BVKConfig& operator=(const BVKConfig&) = delete;

 private:
  BVKConfig() = default;
  bool m_isRegistered = false;
  std::optional<std::string> m_appId, m_appKey, m_userId, m_currentOrderId, m_iccid;
  std::uint64_t m_steps = 0;
  BVKOpenCardCompletion m_completion;
  std::shared_ptr<BVKIdCardInfo> m_currentIDCardInfo;
  std::optional<std::string> m_bundleId, m_sdkVersion, m_osVersion, m_deviceModel;
};

}  // namespace brivan
