#include "platform/ui/Control.h"

namespace platform {

std::shared_ptr<Control> Control::create(Rect frame) { return std::shared_ptr<Control>(new Control(frame)); }

ControlState Control::state() const {
  // The flags combine as bits, so a selected control under a finger reports both at once.
  auto s = static_cast<std::uint32_t>(ControlState::Normal);
  if (m_highlighted) s |= static_cast<std::uint32_t>(ControlState::Highlighted);
  if (!m_enabled) s |= static_cast<std::uint32_t>(ControlState::Disabled);
  if (m_selected) s |= static_cast<std::uint32_t>(ControlState::Selected);
  return static_cast<ControlState>(s);
}

void Control::addTarget_forControlEvents(Action action, ControlEvent events) {
  // Dropping empty functions here lets sendActionsForControlEvents call each stored action without
  // a check.
  if (action) m_targets.emplace_back(events, std::move(action));
}

bool Control::hasTargetsForEvent(ControlEvent event) const {
  for (const auto& [mask, a] : m_targets)
    if (hasEvent(mask, event)) return true;
  return false;
}

void Control::sendActionsForControlEvents(ControlEvent events) {
  // An action may remove this control or its targets; keep both for the round.
  auto self = std::static_pointer_cast<Control>(shared_from_this());
  auto targets = m_targets;
  // One registration may cover several events; it is called once per send if any bit of its mask
  // matches.
  for (auto& [mask, action] : targets)
    if (static_cast<std::uint32_t>(mask) & static_cast<std::uint32_t>(events)) action(*this);
}

std::shared_ptr<View> Control::hitTest(Point point) {
  // A disabled control still takes the touch (so it does not reach what lies below) but ignores it.
  return View::hitTest(point);
}

bool Control::touchInside(const std::vector<Touch>& touches) {
  // Only the first touch counts, and an empty list is outside.
  if (touches.empty()) return false;
  auto self = shared_from_this();
  // A drag counts as outside only beyond a margin around the control, so that a finger that slides a
  // little still releases inside.
  Rect area = bounds().insetBy(-70, -70);
  // The negative inset enlarges the bounds: for a control of 100 x 44 the area runs from (-70,
  // -70) and measures 240 x 184.
  return area.contains(touches.front().locationInView(self));
}

void Control::touchesBegan(const std::vector<Touch>& /*touches*/) {
  // m_tracking stays false here, so the rest of this touch is ignored even if the control is
  // enabled before it ends.
  if (!m_enabled) return;
  m_tracking = true;
  setHighlighted(true);
  sendActionsForControlEvents(ControlEvent::TouchDown);
}

void Control::touchesMoved(const std::vector<Touch>& touches) {
  if (!m_tracking) return;
  bool inside = touchInside(touches);
  // Dragging out drops the highlight but not the tracking, so coming back in restores it.
  setHighlighted(inside);
  sendActionsForControlEvents(inside ? ControlEvent::TouchDragInside : ControlEvent::TouchDragOutside);
}

void Control::touchesEnded(const std::vector<Touch>& touches) {
  if (!m_tracking) return;
  // Cleared before the actions run, so the sequence is already closed if one of them causes a
  // further touch call.
  m_tracking = false;
  bool inside = touchInside(touches);
  setHighlighted(false);
  sendActionsForControlEvents(inside ? ControlEvent::TouchUpInside : ControlEvent::TouchUpOutside);
}

void Control::touchesCancelled(const std::vector<Touch>& /*touches*/) {
  if (!m_tracking) return;
  m_tracking = false;
  setHighlighted(false);
  sendActionsForControlEvents(ControlEvent::TouchCancel);
}

bool Control::setValueForKey(const std::string& key, const Json& value) {
  // A value that is not a boolean is left to View.
  if (key == "enabled" && value.is_boolean()) return setEnabled(value.get<bool>()), true;
  if (key == "selected" && value.is_boolean()) return setSelected(value.get<bool>()), true;
  return View::setValueForKey(key, value);
}

}  // namespace platform
