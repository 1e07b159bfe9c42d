// The endpoints the flow's pages call on the reference card-opening service ("/web/api/…"), added
// through the service's route extension. Orders live in the service's orders table, so the kit's
// order-detail query sees what the pages did.
//
//   brivan::service::FlowPagesOptions flow;
//   flow.wechatPayBase = pay->baseURL();
//   flow.verifyPayment = [&](auto& id, auto& amount, auto& tx) { return pay->verifyTransaction(id, amount, tx); };
//   brivan::service::configureFlowPages(*service, flow);
//
// Endpoints (POST, JSON in and out; errors are {"message"} with a 4xx status):
//   /web/api/sdk/checkToken {appId, uid, timestamp, token}   → {valid}: the page-init credential
//   /web/api/config                                  → {wechatPayBase, alipayGateway, requireFaceVerification}
//   /web/api/numbers, /web/api/packages                        → the choices of the first two pages
//   /web/api/order/create {appId, uid, number}                 → {sysOrderId}
//   /web/api/order/package {sysOrderId, packageId}
//   /web/api/order/upload {sysOrderId, name, idNumber, photos: {portrait, emblem, inHand}, livingId}
//                         (photos Base64 JPEG, stored with the order; livingId required when
//                         requireFaceVerification)
//   /web/api/order/paid {sysOrderId, transactionId}            (checked with verifyPayment)
//   /web/api/order/status {sysOrderId}                         → {status, amount, phone}
//   /web/api/order/cancel {sysOrderId}
//   /web/api/order/activate {sysOrderId, iccid}                → {number}
//   GET /web/api/pay/return?sysOrderId=…&transactionId=…        → 302 to the review page
// Review passes `auditDelaySeconds` after payment. Without configureFlowPages() the endpoints
// answer 503.
// Threading: configure from any thread; handlers run on the server's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "services/card_opening/CardService.h"

namespace brivan::service {

struct FlowPagesOptions {
  std::string wechatPayBase;   // "https://host:port" of the WeChat Pay pages
  std::string alipayGateway;   // "https://host" of the Alipay gateway; empty: no Alipay link
  std::function<bool(const std::string& orderId, const std::string& amount, const std::string& transactionId)>
      verifyPayment;
  double auditDelaySeconds = 0;
  double timestampTolerance = 300;  // seconds, for checkToken
  // The upload step moves on only after a face verification (a livingId from the kit's answer).
  bool requireFaceVerification = true;
  // Photos larger than this (read from their headers) are refused before they are decoded. The
  // kit's are 940 pixels across (the card's sides) or 2048 (the photo of the user with the card).
  unsigned maxPhotoSide = 4096;
  std::uint64_t maxPhotoPixels = 4096 * 2048;
};

void configureFlowPages(CardService& service, FlowPagesOptions options);

}  // namespace brivan::service
