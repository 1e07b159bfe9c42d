// The card-opening service with its flow pages and the WeChat Pay pages that pay for them, started
// and wired together: the pay pages accept only payments opened from the card service's pages, and the
// card service checks each payment with the pay pages.
//
//   std::string why;
//   brivan::service::FlowServices services;
//   if (!services.start({}, &why)) ...;
//   services.card->registerApp("app-1", "key-1");
//   settings.set(kServiceBaseURL, services.card->baseURL());
//   settings.set(kWeChatPayHost, services.pay->hostAndPort());
//
// Threading: as the two services.
#pragma once

#include <memory>
#include <string>

#include "services/card_opening/CardService.h"
#include "services/card_opening/FlowPages.h"
#include "services/wechat_pay/WeChatPayService.h"

namespace brivan::service {

struct FlowServices {
  // `flow` as the caller wants it; its pay base and payment check are filled in here. False (and both
  // null) when either service does not start.
  bool start(FlowPagesOptions flow, std::string* why = nullptr);
  // The same with the two services' own options (address, port, database, …); the pay pages'
  // merchant is the card service.
  bool start(FlowPagesOptions flow, CardServiceOptions cardOptions, WeChatPayServiceOptions payOptions,
             std::string* why = nullptr);

  // Declared first so that it goes last: the card service's payment check calls it.
  std::unique_ptr<WeChatPayService> pay;
  std::unique_ptr<CardService> card;
};

}  // namespace brivan::service
