// Identity-card data as a card reader gives it, and the answer form a page receives for it.
//
//   auto info = brivan::BVKIdCardInfo::cardInfoWithDictionary(readerDictionary);
//   respond(info->jsonString());
//
// Threading: main thread, like the rest of the card-opening side.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/foundation/Json.h"

namespace brivan {

class BRIVAN_EXPORT BVKIdCardInfo {
 public:
  static std::shared_ptr<BVKIdCardInfo> create();
  // From the reader's keys "Name", "CardNo", "Address", "ExpiredDate" and "devInfo".
  static std::shared_ptr<BVKIdCardInfo> cardInfoWithDictionary(const platform::Json& dictionary);

  const std::optional<std::string>& name() const { return m_name; }
  void setName(std::optional<std::string> v) { m_name = std::move(v); }
  const std::optional<std::string>& number() const { return m_number; }
  void setNumber(std::optional<std::string> v) { m_number = std::move(v); }
  const std::optional<std::string>& address() const { return m_address; }
  void setAddress(std::optional<std::string> v) { m_address = std::move(v); }
  const std::optional<std::string>& expireDate() const { return m_expireDate; }
  void setExpireDate(std::optional<std::string> v) { m_expireDate = std::move(v); }
  const std::optional<std::string>& devInfo() const { return m_devInfo; }
  void setDevInfo(std::optional<std::string> v) { m_devInfo = std::move(v); }

  // The bridge answer (Base64 of the pretty-printed object) with "status" "1", the five values
  // (empty strings when absent; the expiry date under "expiryDate") and "devMac".
  std::string jsonString() const;

 private:
  BVKIdCardInfo() = default;
  std::optional<std::string> m_name, m_number, m_address, m_expireDate, m_devInfo;
};

}  // namespace brivan
