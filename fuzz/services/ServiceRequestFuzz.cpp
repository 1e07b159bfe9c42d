// Request bodies as the reference services read them: the card-opening service's order-detail
// endpoint and the verification service's call endpoint, answered in process. The first byte picks
// the service; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <httplib.h>

#include "VerificationService.h"
#include "services/card_opening/CardService.h"

namespace {

struct Services {
  std::unique_ptr<brivan::service::CardService> card;
  std::unique_ptr<brivan::services::VerificationService> verification;
  Services() {
    brivan::service::CardServiceOptions c;
    c.keptRequestBytes = 0;
    card = brivan::service::CardService::start(c);
    if (card) {
      card->registerApp("app-f", "key-f");
      card->addOrder("app-f", "S1", {{"phone", "13800000000"}, {"reached", 3}});
    }
    brivan::services::VerificationServiceOptions v;
    v.address = "127.0.0.1";
    v.port = 0;
    v.certificateFile = std::string(BRIVAN_PKI_DIR) + "/server.pem";
    v.privateKeyFile = std::string(BRIVAN_PKI_DIR) + "/server.key";
    v.appId = "app-f";
    v.appSecret = "secret-f";
    v.keptCallBytes = 0;
    std::string why;
    verification = brivan::services::VerificationService::start(v, &why);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static Services* services = new Services();  // lives for the process, as a server does
  if (size == 0) return 0;
  httplib::Request request;
  request.method = "POST";
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  request.headers.emplace("Content-Type", "application/json");
  httplib::Response response;
  if (data[0] & 1) {
    request.path = "/yvsdk/call";
    if (services->verification) services->verification->answerCall(request, response);
  } else {
    request.path = "/eas/c/sdk/orderDetail";
    if (services->card) services->card->answerOrderDetail(request, response);
  }
  return 0;
}
