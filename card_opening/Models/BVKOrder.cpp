/*
 * Copies four members of a JSON object into a new order, each looked up on its own, so a missing
 * key leaves only its own property absent.
 */
#include "card_opening/Models/BVKOrder.h"

namespace brivan {

// The constructor is private, so std::make_shared could not call it.
std::shared_ptr<BVKOrder> BVKOrder::create() { return std::shared_ptr<BVKOrder>(new BVKOrder()); }

std::shared_ptr<BVKOrder> BVKOrder::orderWithJsonObj(const platform::Json& jsonObj) {
  auto order = create();
  auto take = [&](const char* key) -> std::optional<platform::Json> {
    const platform::Json* v = platform::json::member(jsonObj, key);
    if (!v) return std::nullopt;
    return *v;  // kept as it is, a JSON null included
  };
  order->m_orderId = take("sysOrderId");
  order->m_price = take("money");
  order->m_phoneNumber = take("phone");
  order->m_attribution = take("cityName");
  return order;
}

}  // namespace brivan
