/*
 * Starts the verification service on the first candidate address that works, then points the
 * settings and YVSDK at it; a failed start leaves both unchanged. The reader half looks up the
 * liveness screen afresh through a callback, so it can be created before that screen is shown.
 */
#include "DemoVerificationService.h"

#include "platform/foundation/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "verification/VC/YVLiveCapViewController.h"
#include "verification/YVSDK.h"

namespace demo {

using namespace platform;

std::unique_ptr<brivan::services::VerificationService> startVerificationService(
    brivan::services::VerificationServiceOptions& options, AddressChoice choice, std::string* why) {
  auto& settings = Settings::shared();
  options.certificateFile = std::string(BRIVAN_PKI_DIR) + "/server.pem";
  options.privateKeyFile = std::string(BRIVAN_PKI_DIR) + "/server.key";
  options.appId = settings.get(settings::kVerificationAppId);
  options.appSecret = settings.get(settings::kVerificationAppSecret);
  std::vector<std::string> addresses{settings.get(settings::kVerificationHostName)};
  // An empty host setting falls back to 127.0.0.1. FreeLoopback appends twenty more candidates, so
  // the configured host is still tried first.
  if (addresses.front().empty()) addresses.front() = "127.0.0.1";
  // Another program (a second demo, the service on its own) may hold the port on the first address.
  if (choice == AddressChoice::FreeLoopback)
    for (int i = 1; i <= 20; ++i) addresses.push_back("127.0.0." + std::to_string(i));
  std::unique_ptr<brivan::services::VerificationService> service;
  std::string error;
  for (const auto& address : addresses) {
    options.address = address;
    // Leaving the loop on success keeps the working address in `options.address`, which is stored
    // as the host below.
    if ((service = brivan::services::VerificationService::start(options, &error))) break;
  }
  if (!service) {
    if (why) *why = error;
    return nullptr;
  }
  settings.set(settings::kVerificationHostName, options.address);
  settings.set(settings::kExtraTrustAnchors, std::string(BRIVAN_PKI_DIR) + "/ca.pem");
  brivan::YVSDK::configWithAppId_withAppSecret(options.appId, options.appSecret);
  return service;
}

namespace {

// Follows the chain of presented controllers from the key window's root to the topmost one. Gives
// null without a window or root, or when the top controller is of another type.
std::shared_ptr<brivan::YVLiveCapViewController> livenessScreenOnTop() {
  auto window = Application::shared().keyWindow();
  auto vc = window ? window->rootViewController() : nullptr;
  while (vc && vc->presentedViewController()) vc = vc->presentedViewController();
  return std::dynamic_pointer_cast<brivan::YVLiveCapViewController>(vc);
}

}  // namespace

// The callback returns the screen's view only while the microphone button is highlighted, and null
// otherwise.
LivenessReader::LivenessReader()
    : m_reader([]() -> std::shared_ptr<View> {
        auto screen = livenessScreenOnTop();
        auto button = screen ? screen->micButton() : nullptr;
        return button && button->isHighlighted() ? screen->view() : nullptr;
      }) {}

}  // namespace demo
