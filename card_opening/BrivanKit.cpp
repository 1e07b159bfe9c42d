#include "card_opening/BrivanKit.h"

#include <cmath>

#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Tools/BVKServiceAddress.h"
#include "card_opening/ViewControllers/BVKWebViewController.h"
#include "card_opening/Tools/PMNetworking/PMHTTPSessionManager.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "verification/YVSDK.h"

namespace brivan {

// The host's id and key go into the configuration, while the verification client gets its own pair
// from the settings. The steps of an earlier registration stay as they were.
void BrivanKit::registerApp_appKey(std::optional<std::string> appId, std::optional<std::string> appKey) {
  auto config = BVKConfig::defaultConfig();
  config->setIsRegistered(true);
  config->setAppId(std::move(appId));
  config->setAppKey(std::move(appKey));
  auto& settings = platform::Settings::shared();
  YVSDK::configWithAppId_withAppSecret(settings.get(platform::settings::kVerificationAppId),
                                       settings.get(platform::settings::kVerificationAppSecret));
}

// Leaves the application key untouched, so after this form alone the flow can start but a query is
// refused with BVKErrorMissingAppKey.
void BrivanKit::registerApp_steps(std::optional<std::string> appId, std::uint64_t steps) {
  auto config = BVKConfig::defaultConfig();
  config->setIsRegistered(true);
  config->setAppId(std::move(appId));
  config->setSteps(steps);
}

// The user id and completion are stored only after every check has passed, so a refused start
// leaves those of the earlier flow in place.
std::shared_ptr<platform::ViewController> BrivanKit::starOpenCardWithUserId_completion(
    std::optional<std::string> userId, BVKOpenCardCompletion completion) {
  auto config = BVKConfig::defaultConfig();
  if (!config->isRegistered()) {
    platform::log::error("BrivanKit", "BVKErrorLog：未注册app");
    return nullptr;
  }
  if (!userId || userId->empty()) {
    platform::log::error("BrivanKit", "BVKErrorLog：userId 长度为0！");
    return nullptr;
  }
  std::string why;
  if (!bvkServiceBaseURLIsSecure(&why)) {
    platform::log::error("BrivanKit", "BVKErrorLog：" + why);
    return nullptr;
  }
  config->setUserId(std::move(userId));
  config->setCompletion(std::move(completion));
  return BVKWebViewController::bvkVC();
}

// The position of the highest set bit picks the code. Step 8 has log2 3 and gives "CARD_PAY"; step
// 12 has log2 of about 3.58, is cut to 3 and gives the same code.
std::optional<std::string> BrivanKit::stepCodeWithStep(std::uint64_t step) {
  static const char* const kCodes[8] = {"CARD_PANEL", "PACKAGE_SELECTION", "UPLOAD_DATA",  "CARD_PAY",
                                        "CARD_AUDIT", "CARD_WRITING",      "CARD_ACTIVATE", ""};
  // log2 of 0 is minus infinity: no code.
  double index = std::trunc(std::log2(static_cast<double>(step)));
  // Step 256 gives index 8, one past the table, and is turned away here. The negated comparison
  // catches minus infinity before the cast to int, which would be undefined for it.
  if (!(index >= 0) || index >= 8) return std::nullopt;
  return std::string(kCodes[static_cast<int>(index)]);
}

namespace {

// Reports a refusal through the run loop, not directly, so the block does not run inside the query
// call that was refused. An empty block gets only the log line.
void refuse(const BVKQueryResult& result, long code, const std::string& what) {
  platform::log::error("BrivanKit", "BVKErrorLog：" + what);
  if (!result) return;
  platform::Error error = platform::Error::make(kBVKErrorDomain, code, what);
  platform::RunLoop::main().async([result, error] { result(std::nullopt, error); });
}

}  // namespace

void BrivanKit::queryOrderWithOrderId_step_result(std::optional<std::string> orderId, BVKStep step,
                                                  BVKQueryResult result) {
  PLATFORM_ASSERT_MAIN_THREAD();
  auto config = BVKConfig::defaultConfig();
  auto stepCode = stepCodeWithStep(step);
  // Every member of the body must be there: a request without one is not sent. An empty value is a value
  // and goes as given; the service judges it.
  if (!orderId) return refuse(result, BVKErrorMissingOrderId, "order id is absent");
  if (!stepCode) return refuse(result, BVKErrorNoStepCode, "step " + std::to_string(step) + " has no step code");
  if (!config->appId()) return refuse(result, BVKErrorMissingAppId, "no application id is registered");
  if (!config->appKey()) return refuse(result, BVKErrorMissingAppKey, "no application key is registered");
  if (std::string why; !bvkServiceBaseURLIsSecure(&why)) return refuse(result, BVKErrorInsecureServiceURL, why);

  platform::Json body = platform::Json::object();
  body["sysOrderId"] = *orderId;
  body["searchType"] = *stepCode;
  body["appId"] = *config->appId();
  body["appKey"] = *config->appKey();
  std::string url = bvkServiceBaseURLString() + "/eas/c/sdk/orderDetail";
  auto manager = PMHTTPSessionManager::create();
  manager->POST_parameters_success_failure(
      url, body,
      [result](PMSessionTask, const platform::Json& answer) {
        if (result) result(answer, std::nullopt);
      },
      [result](PMSessionTask, const platform::Error& error) {
        if (result) result(std::nullopt, error);
      });
}

// This query and the six below only fix the step; checks, refusals and threading are those of the
// general query.
void BrivanKit::queryChooseNumberDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result) {
  queryOrderWithOrderId_step_result(std::move(orderId), BVKStepCardPanel, std::move(result));
}
void BrivanKit::queryChoosePackageDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result) {
  queryOrderWithOrderId_step_result(std::move(orderId), BVKStepPackageSelection, std::move(result));
}
void BrivanKit::queryUploadInfoDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result) {
  queryOrderWithOrderId_step_result(std::move(orderId), BVKStepUploadData, std::move(result));
}
void BrivanKit::queryPaymentDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result) {
  queryOrderWithOrderId_step_result(std::move(orderId), BVKStepCardPay, std::move(result));
}
void BrivanKit::queryReviewDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result) {
  queryOrderWithOrderId_step_result(std::move(orderId), BVKStepCardAudit, std::move(result));
}
void BrivanKit::queryWriteCardDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result) {
  queryOrderWithOrderId_step_result(std::move(orderId), BVKStepCardWriting, std::move(result));
}
void BrivanKit::queryActivatetionDetailWithOrderId_result(std::optional<std::string> orderId, BVKQueryResult result) {
  queryOrderWithOrderId_step_result(std::move(orderId), BVKStepCardActivate, std::move(result));
}

}  // namespace brivan
