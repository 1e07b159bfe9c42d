/*
 * Shows a busy HUD tied to a view controller, and separate text toasts that remove themselves. The
 * shorter show calls all end in one function, which takes a ticket at once and builds the HUD
 * later on the main queue. Hiding stores the current ticket count on the controller, and a queued
 * show compares its own ticket with that before it adds anything. Toasts use neither tickets nor
 * the stored HUD.
 */
#include "card_opening/ViewControllers/BVKHUD.h"

#include <atomic>

#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"

namespace brivan {

const char HttpRequestHUDKey = 0;

namespace {
// A hide cancels the shows that were asked for before it and have not run yet; without this a
// show followed at once by a hide would leave a HUD over the window for good.
const char kHUDHideTicketKey = 0;
// One counter serves all controllers, but the hide mark is kept per controller, so hiding on one
// does not cancel shows on another.
std::atomic<std::uint64_t> g_showTickets{1};

// Shows with a ticket below hiddenBefore are cancelled. With the counter at 1, a show takes 1 and
// a hide then records 2: the show is dropped, while the next one takes 2 and runs.
struct HideTicket {
  std::uint64_t hiddenBefore = 0;
};
}  // namespace

// The cast is unchecked, so nothing but a ProgressHUD may be stored under this key. Null when none
// has been set.
std::shared_ptr<platform::ProgressHUD> BVKHUD::HUD(const platform::ViewController& controller) {
  return std::static_pointer_cast<platform::ProgressHUD>(controller.associatedObject(&HttpRequestHUDKey));
}

void BVKHUD::setHUD(platform::ViewController& controller, std::shared_ptr<platform::ProgressHUD> hud) {
  controller.setAssociatedObject(&HttpRequestHUDKey, std::move(hud));
}

void BVKHUD::showHUDInView_offset(platform::ViewController& controller, const std::shared_ptr<platform::View>& view,
                                  double offset) {
  showHUDInView_tint_subTint_offset(controller, view, "", "", offset);
}

void BVKHUD::showHUDInView_tint_offset(platform::ViewController& controller, const std::shared_ptr<platform::View>& view,
                                       const std::string& text, double offset) {
  showHUDInView_tint_subTint_offset(controller, view, text, "", offset);
}

void BVKHUD::showHUDInView_tint_subTint_offset(platform::ViewController& controller,
                                               const std::shared_ptr<platform::View>& view, const std::string& text,
                                               const std::string& detailText, double /*offset*/) {
  // Weak, so a queued show does not prolong the controller's life; if the controller is gone by
  // then, the show does nothing. The ticket is taken here and not in the block, as it must reflect
  // when the show was asked for.
  std::weak_ptr<platform::ViewController> weak = controller.weak_from_this();
  std::uint64_t ticket = g_showTickets.fetch_add(1);
  platform::RunLoop::main().async([weak, view, text, detailText, ticket] {
    auto vc = weak.lock();
    if (!vc || !view) return;
    if (auto t = std::static_pointer_cast<HideTicket>(vc->associatedObject(&kHUDHideTicketKey)))
      if (ticket < t->hiddenBefore) return;
    auto hud = platform::ProgressHUD::createWithView(view);
    hud->setBackgroundColor(platform::Color::black().withAlpha(0.5));
    hud->label()->setText(text);
    hud->detailsLabel()->setText(detailText);
    hud->setRemoveFromSuperViewOnHide(true);
    view->addSubview(hud);
    hud->showAnimated(true);
    setHUD(*vc, hud);
  });
}

void BVKHUD::hideHUD(platform::ViewController& controller, bool animated) {
  // Recorded even when there is no HUD yet, since that is exactly the case of a show still waiting
  // in the queue.
  auto ticket = std::make_shared<HideTicket>();
  ticket->hiddenBefore = g_showTickets.load();
  controller.setAssociatedObject(&kHUDHideTicketKey, ticket);
  auto hud = HUD(controller);
  if (!hud) return;
  hud->hideAnimated(animated);
  // Hiding may already have detached the HUD, hence the check. The controller's reference stays.
  if (hud->superview()) hud->removeFromSuperview();
}

// Counts bytes, not characters: "保存成功" is 12 bytes in UTF-8, giving 12 × 0.04 + 2 = 2.48 seconds.
double BVKHUD::toastDuration(const std::string& text) { return static_cast<double>(text.size()) * 0.04 + 2.0; }

void BVKHUD::showTint_inView(platform::ViewController& controller, const std::string& text,
                             const std::shared_ptr<platform::View>& view) {
  showTint_inView_timeInterval(controller, text, view, toastDuration(text));
}

void BVKHUD::showTint_inView_timeInterval(platform::ViewController& /*controller*/, const std::string& text,
                                          const std::shared_ptr<platform::View>& view, double seconds) {
  std::shared_ptr<platform::View> host = view;
  if (!host) host = platform::Application::shared().delegateWindow();
  if (!host) return;
  // Not stored on the controller, so hideHUD does not reach a toast; the delayed hide below is
  // what ends it.
  auto hud = platform::ProgressHUD::showHUDAddedTo_animated(host, true);
  hud->backgroundView()->setStyle(platform::ProgressHUDBackgroundStyle::SolidColor);
  hud->backgroundView()->setColor(platform::Color::black().withAlpha(0.3));
  hud->bezelView()->setColor(platform::Color::whiteColor());
  hud->setMode(platform::ProgressHUDMode::Text);
  hud->label()->setText(text);
  hud->setMargin(10);
  hud->setRemoveFromSuperViewOnHide(true);
  hud->setNeedsLayout();
  hud->layoutIfNeeded();
  hud->hideAnimated_afterDelay(true, seconds);
}

}  // namespace brivan
