/*
 * Starts the card service first, because the pay service needs its address as the merchant
 * referer, then gives the pay service's address and payment check to the flow pages.
 */
#include "services/flow/FlowServices.h"

namespace brivan::service {

bool FlowServices::start(FlowPagesOptions flow, std::string* why) { return start(std::move(flow), {}, {}, why); }

bool FlowServices::start(FlowPagesOptions flow, CardServiceOptions cardOptions, WeChatPayServiceOptions payOptions,
                         std::string* why) {
  card = CardService::start(std::move(cardOptions), why);
  if (!card) return false;
  payOptions.merchantReferer = card->baseURL() + "/";
  pay = WeChatPayService::start(payOptions, why);
  if (!pay) {
    card.reset();
    return false;
  }
  flow.wechatPayBase = pay->baseURL();
  // The check holds this bare pointer, so the pay service must outlive the card service's
  // handlers.
  WeChatPayService* p = pay.get();
  flow.verifyPayment = [p](const std::string& id, const std::string& amount, const std::string& tx) {
    return p->verifyTransaction(id, amount, tx);
  };
  configureFlowPages(*card, std::move(flow));
  return true;
}

}  // namespace brivan::service
