// An order of the open-card flow, as the card-opening service describes it. The open-card
// completion receives one; hosts can build one from an order dictionary.
//
//   auto order = brivan::BVKOrder::orderWithJsonObj(answer);   // "sysOrderId", "money", ...
//
// The values are kept as the dictionary holds them (a number stays a number, a null stays a
// null); a missing key leaves the property absent.
// Threading: main thread, like the rest of the card-opening side.
#pragma once

#include <memory>
#include <optional>

#include "kit/BrivanKitExport.h"
#include "platform/foundation/Json.h"

namespace brivan {

class BRIVAN_EXPORT BVKOrder {
 public:
  static std::shared_ptr<BVKOrder> create();
  // From the keys "sysOrderId", "money", "phone" and "cityName"; a non-object gives an empty order.
  static std::shared_ptr<BVKOrder> orderWithJsonObj(const platform::Json& jsonObj);

  const std::optional<platform::Json>& orderId() const { return m_orderId; }
  void setOrderId(std::optional<platform::Json> v) { m_orderId = std::move(v); }
  const std::optional<platform::Json>& price() const { return m_price; }
  void setPrice(std::optional<platform::Json> v) { m_price = std::move(v); }
  const std::optional<platform::Json>& phoneNumber() const { return m_phoneNumber; }
  void setPhoneNumber(std::optional<platform::Json> v) { m_phoneNumber = std::move(v); }
  const std::optional<platform::Json>& attribution() const { return m_attribution; }
  void setAttribution(std::optional<platform::Json> v) { m_attribution = std::move(v); }

 private:
  BVKOrder() = default;
  std::optional<platform::Json> m_orderId, m_price, m_phoneNumber, m_attribution;
};

}  // namespace brivan
