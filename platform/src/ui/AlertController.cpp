/*
 * Builds an alert box from a title, a message and a list of actions, and runs the chosen action's
 * handler once the alert has been dismissed. loadView lays out the texts and makes one button per
 * action, so actions have to be added before the view loads to get a button. Button taps and
 * pressActionWithTitle both end in pressAction, which lets a single action through for the
 * controller's lifetime.
 */
#include "platform/ui/AlertController.h"

#include <algorithm>
#include <cmath>

#include "platform/device/Device.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

namespace platform {

std::shared_ptr<AlertAction> AlertAction::create(std::optional<std::string> title, AlertActionStyle style,
                                                 Handler handler) {
  auto a = std::shared_ptr<AlertAction>(new AlertAction());
  a->m_title = std::move(title);
  a->m_style = style;
  a->m_handler = std::move(handler);
  return a;
}

std::shared_ptr<AlertController> AlertController::create(std::optional<std::string> title,
                                                         std::optional<std::string> message,
                                                         AlertControllerStyle style) {
  auto a = std::shared_ptr<AlertController>(new AlertController());
  a->m_alertTitle = std::move(title);
  a->m_message = std::move(message);
  a->m_style = style;
  a->setModalPresentationStyle(ModalPresentationStyle::Custom);
  a->init();
  return a;
}

void AlertController::addAction(const std::shared_ptr<AlertAction>& action) {
  if (action) m_actions.push_back(action);
}

bool AlertController::pressActionWithTitle(const std::string& title) {
  // The first action with this title wins. True means that a match was found, even if pressAction
  // then ignores it because it is disabled or another was pressed before.
  for (auto& a : m_actions)
    if (a->title() && *a->title() == title) {
      pressAction(a);
      return true;
    }
  return false;
}

void AlertController::pressAction(const std::shared_ptr<AlertAction>& action) {
  // m_pressed is never reset here, so a second tap during the dismissal animation cannot run
  // another handler.
  if (!action || !action->isEnabled() || m_pressed) return;
  m_pressed = true;
  // The completion holds the controller and the action, so both outlive the dismissal until the
  // handler has run.
  auto keep = std::static_pointer_cast<AlertController>(shared_from_this());
  dismissViewControllerAnimated_completion(true, [action, keep] { action->runHandler(); });
}

void AlertController::loadView() {
  auto s = device::mainScreenBounds();
  auto root = View::create(Rect::make(0, 0, s.width, s.height));
  root->setBackgroundColor(Color::black().withAlpha(0.4));

  const double width = 270, pad = 16, buttonHeight = 44;
  auto box = View::create();
  box->setBackgroundColor(Color::white(0.97));
  box->layer()->setCornerRadius(13);
  box->setClipsToBounds(true);
  // y is the running height of the box: each text and button row is placed at y and then moves it
  // down.
  double y = pad + 4;
  auto addText = [&](const std::optional<std::string>& text, const Font& font) {
    // A missing or empty text takes no room, not even its gap.
    if (!text || text->empty()) return;
    auto l = Label::create();
    l->setText(*text);
    l->setFont(font);
    l->setNumberOfLines(0);
    l->setTextAlignment(TextAlignment::Center);
    Size fit = l->sizeThatFits(Size{width - 2 * pad, 0});
    l->setFrame(Rect::make(pad, y, width - 2 * pad, std::ceil(fit.height)));
    box->addSubview(l);
    y += std::ceil(fit.height) + 6;
  };
  addText(m_alertTitle, Font::boldSystemFont(17));
  addText(m_message, Font::systemFont(13));
  // Swaps the last text's gap of 6 for a full pad. A lone title 21 high runs from 20 to 41, y goes
  // to 47 and then 57, so the buttons start 16 below it.
  y += pad - 6;

  // Two actions sit side by side (cancel first); more are stacked.
  auto ordered = m_actions;
  // Sorting a copy leaves m_actions in the order added. The sort is stable, so two actions of the
  // same kind keep that order.
  if (ordered.size() == 2)
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return a->style() == AlertActionStyle::Cancel && b->style() != AlertActionStyle::Cancel;
    });
  // Buttons live in the view that the controller owns, so a strong reference in their targets
  // would form a cycle and keep the controller alive.
  std::weak_ptr<AlertController> weak = std::static_pointer_cast<AlertController>(shared_from_this());
  auto makeButton = [&](const std::shared_ptr<AlertAction>& action, Rect frame) {
    auto b = Button::create(frame, ButtonType::System);
    b->setTitle_forState(action->title(), ControlState::Normal);
    Color c = action->style() == AlertActionStyle::Destructive ? Color::rgba(1, 0.23, 0.19) : Color::rgba(0, 122.0 / 255.0, 1);
    b->setTitleColor_forState(c, ControlState::Normal);
    b->titleLabel()->setFont(action->style() == AlertActionStyle::Cancel ? Font::boldSystemFont(17) : Font::systemFont(17));
    b->setEnabled(action->isEnabled());
    std::weak_ptr<AlertAction> wa = action;
    b->addTarget_forControlEvents(
        [weak, wa](Control&) {
          auto self = weak.lock();
          auto a = wa.lock();
          if (self && a) self->pressAction(a);
        },
        ControlEvent::TouchUpInside);
    box->addSubview(b);
    // Added after the button so that the hairline lies over its top edge.
    auto line = View::create(Rect::make(frame.origin.x, frame.origin.y, frame.size.width, 0.5));
    line->setBackgroundColor(Color::white(0.8));
    box->addSubview(line);
  };
  if (ordered.size() == 2) {
    makeButton(ordered[0], Rect::make(0, y, width / 2, buttonHeight));
    makeButton(ordered[1], Rect::make(width / 2, y, width / 2, buttonHeight));
    auto sep = View::create(Rect::make(width / 2, y, 0.5, buttonHeight));
    sep->setBackgroundColor(Color::white(0.8));
    box->addSubview(sep);
    y += buttonHeight;
  } else {
    for (auto& a : ordered) {
      makeButton(a, Rect::make(0, y, width, buttonHeight));
      y += buttonHeight;
    }
  }
  // Only now is y the full height. The children are placed relative to the box, so centring it
  // last does not disturb them; on a screen 375 wide its x is 52.5.
  box->setFrame(Rect::make((s.width - width) / 2, (s.height - y) / 2, width, y));
  root->addSubview(box);
  setView(root);
}

}  // namespace platform
