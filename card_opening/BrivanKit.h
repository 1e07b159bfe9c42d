// The card-opening facade: a host registers the kit once, starts the open-card flow for a user and may
// query the detail of an order at one step of the open-card process. Class operations only.
//
//   brivan::BrivanKit::registerApp_appKey("appId", "appKey");
//   brivan::BrivanKit::queryReviewDetailWithOrderId_result("S1001", [](std::optional<platform::Json> answer,
//                                                                     std::optional<platform::Error> error) { ... });
//
// A query posts {"sysOrderId", "searchType", "appId", "appKey", "token", "timestamp"} to
// "<BVKServiceBaseURL>/eas/c/sdk/orderDetail" over HTTPS with the kit's client certificate and hands
// the service's JSON answer to the result block unchanged, whatever the HTTP status.
//
// Callbacks. The result block is called exactly once, with exactly one of answer and error: on the
// main thread, except when the body cannot be written as JSON (a value that is not UTF-8), which is
// reported at once on the calling thread. A query that lacks a member (an absent order id, no registered
// application id or key, a step without a step code) is not sent: its block gets an error of the domain
// kBVKErrorDomain on the main thread. Empty values are values: they are sent as given. Neither is a
// query sent, nor does a flow start, while BVKServiceBaseURL is not https (plain http only for a loopback
// service): the requests carry the application key and the pages get the kit's credentials. The open-card
// completion (BVKOpenCardCompletion) is kept in the configuration, not per flow, and called on the main
// thread each time a page jumps to the card-writing step; a later start replaces it.
// Ownership. The kit holds the result block until it has been called; the controller returned by the
// start belongs to the host, which pushes it on its navigation controller (every later page is pushed by
// the flow itself).
// Threading: main thread only (the main run loop must run for answers and pages to arrive).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKStep.h"
#include "kit/BrivanKitExport.h"
#include "platform/core/Error.h"
#include "platform/foundation/Json.h"

namespace platform {
class ViewController;
}

namespace brivan {

using BVKQueryResult = std::function<void(std::optional<platform::Json> answer, std::optional<platform::Error> error)>;

inline constexpr const char* kBVKErrorDomain = "BVKErrorDomain";
enum BVKErrorCode : long {
  BVKErrorMissingOrderId = 1,
  BVKErrorMissingAppId = 2,
  BVKErrorMissingAppKey = 3,
  BVKErrorNoStepCode = 4,
  BVKErrorInsecureServiceURL = 5,
};

class BRIVAN_EXPORT BrivanKit {
 public:
  // Registration: marks the kit registered and stores the values; the first form also configures
  // the verification client with the kit's own verification credentials.
  static void registerApp_appKey(std::optional<std::string> appId, std::optional<std::string> appKey);
  static void registerApp_steps(std::optional<std::string> appId, std::uint64_t steps);

  // Order detail at one step.
  static void queryOrderWithOrderId_step_result(std::optional<std::string> orderId, BVKStep step, BVKQueryResult result);
  static void queryChooseNumberDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result);
  static void queryChoosePackageDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result);
  static void queryUploadInfoDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result);
  static void queryPaymentDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result);
  static void queryReviewDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result);
  static void queryWriteCardDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result);
  static void queryActivatetionDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result);

  // The open-card flow: the controller of its first page, to be shown in a navigation controller;
  // null (with a log line) before registration or for an absent or empty user id. Stores the user id
  // and the completion, which is called each time a page reaches the card-writing step.
  static std::shared_ptr<platform::ViewController> starOpenCardWithUserId_completion(
      std::optional<std::string> userId, BVKOpenCardCompletion completion);
  // The step code of a step: the code of its highest set bit among the eight steps; absent for 0
  // and for 256 and above; "" for 128.
  static std::optional<std::string> stepCodeWithStep(std::uint64_t step);
};

}  // namespace brivan
