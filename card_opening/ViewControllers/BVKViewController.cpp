/*
 * Builds the flow's base screen and the small services its subclasses share. viewDidLoad sets up
 * the navigation item, so an override must call it. The busy indicator and this screen's touches
 * are switched together, with no count of starts.
 */
#include "card_opening/ViewControllers/BVKViewController.h"

#include "card_opening/ViewControllers/BVKHUD.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Window.h"

namespace brivan {

std::shared_ptr<BVKViewController> BVKViewController::bvkVC() {
  // The constructor is protected, so std::make_shared could not reach it; init() then runs on an
  // object that a shared_ptr already owns.
  auto vc = std::shared_ptr<BVKViewController>(new BVKViewController());
  vc->init();
  return vc;
}

void BVKViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  // Screens pushed above this one show a back button without text.
  navigationItem()->setBackBarButtonItem(
      platform::BarButtonItem::createWithTitle(std::string(), platform::BarButtonItemStyle::Plain));
}

void BVKViewController::showAlert_message(const std::optional<std::string>& title,
                                          const std::optional<std::string>& message) {
  auto alert = platform::AlertController::create(title ? *title : std::string("提示"), message,
                                                 platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::create(std::string("确定"), platform::AlertActionStyle::Cancel));
  presentViewController_animated_completion(alert, true);
}

void BVKViewController::bv_indicatorStartAnimating(const std::string& text) {
  BVKHUD::showHUDInView_tint_offset(*this, platform::Application::shared().keyWindow(), text, 0);
  view()->setUserInteractionEnabled(false);
}

void BVKViewController::bv_indicatorStopAnimating() {
  BVKHUD::hideHUD(*this, true);
  // Touches come back at the first stop: two starts followed by one stop leave the screen usable
  // again.
  view()->setUserInteractionEnabled(true);
}

}  // namespace brivan
