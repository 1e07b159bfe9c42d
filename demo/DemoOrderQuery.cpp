// Order queries: the reference card-opening service on loopback, the kit registered, an order's
// detail queried at two steps over mutual TLS, the answers printed.
#include <cstdio>
#include <memory>
#include <string>

#include "DemoSteps.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKOrder.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "services/card_opening/CardService.h"

namespace {

// Starts one query, then runs the main run loop until the result block sets `done`, so the
// asynchronous call reads like a plain function call. Returns true only for an answer whose code
// is "0"; an error, another code or no answer within 40 seconds gives false.
bool queryAndPrint(const std::string& orderId, brivan::BVKStep step) {
  auto code = brivan::BrivanKit::stepCodeWithStep(step).value_or("(none)");
  bool done = false, ok = false;
  brivan::BrivanKit::queryOrderWithOrderId_step_result(
      orderId, step, [&](std::optional<platform::Json> answer, std::optional<platform::Error> error) {
        done = true;
        if (error) {
          std::printf("  %-18s error: %s\n", code.c_str(), error->toString().c_str());
          return;
        }
        std::printf("  %-18s answer: %s\n", code.c_str(), answer->dump().c_str());
        // The object test comes first so that the key lookup is not made on an array or a plain
        // value. The code is compared with the text "0".
        ok = answer->is_object() && (*answer)["code"] == "0";
        // The details are printed whenever `data` is an object, whatever the code was; they do not
        // affect the result.
        if (const auto* data = platform::json::objectForKey(*answer, "data")) {
          auto order = brivan::BVKOrder::orderWithJsonObj(*data);
          std::printf("  %-18s order %s, phone %s\n", "", order->orderId().value_or("?").dump().c_str(),
                      order->phoneNumber().value_or("(not at this step)").dump().c_str());
        }
      });
  // The wait is for `done`, not `ok`, so a reported error ends it at once instead of using up the
  // 40 seconds.
  if (!platform::RunLoop::main().runUntil([&] { return done; }, platform::seconds(40))) {
    std::printf("  %-18s no answer\n", code.c_str());
    return false;
  }
  return ok;
}

}  // namespace

BRIVAN_DEMO_STEP(20, "Order query over mutual TLS") {
  auto& settings = platform::Settings::shared();
  settings.set(platform::settings::kExtraTrustAnchors, brivan::service::testPKIDirectory() + "/ca.pem");
  brivan::service::CardServiceOptions options;  // 127.0.0.1, a free port, the test PKI
  std::string why;
  auto service = brivan::service::CardService::start(options, &why);
  if (!service) {
    std::printf("the reference card-opening service did not start: %s\n", why.c_str());
    return false;
  }
  service->registerApp("demo-app", "demo-app-key");
  service->addOrder("demo-app", "DEMO20261218001",
                    {{"phone", "13800138000"}, {"money", "59.00"}, {"cityName", "杭州"}, {"packageName", "畅享套餐"},
                     {"reached", 3}});
  // The port is picked when the service starts, so the URL can be set only now, and it has to be
  // in place before the queries below.
  settings.set(platform::settings::kServiceBaseURL, service->baseURL());
  std::printf("card-opening service at %s (client certificate required)\n", service->baseURL().c_str());

  brivan::BrivanKit::registerApp_appKey("demo-app", "demo-app-key");
  std::printf("order DEMO20261218001:\n");
  bool ok = queryAndPrint("DEMO20261218001", brivan::BVKStepCardPanel);
  // The call stands left of `&&` so that the second query runs even after the first failed. With
  // false from the first and true from the second, the step still fails.
  ok = queryAndPrint("DEMO20261218001", brivan::BVKStepCardAudit) && ok;
  service->stop();
  // Both settings are process-wide, so they are reset to keep later steps from using the address
  // of a stopped service.
  settings.reset(platform::settings::kServiceBaseURL);
  settings.reset(platform::settings::kExtraTrustAnchors);
  return ok;
}
